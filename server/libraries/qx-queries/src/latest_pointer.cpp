/*
 * Joins the table data versions that runs require as inputs to the newest pointer of each and to
 * the run that produced it, leaving out inputs a run produced itself. Both queries share the
 * pointer lookup and the aliases latest_pointer and producer_lfr, and leave the outer columns for
 * the caller to add. producer_unfinished_condition reads the producer alias, so it fits only a
 * query that joins it.
 */
#include "qx/queries/latest_pointer.hpp"

#include "qx/objects/enums.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

namespace {
using Inputs = records::LogicalFunctionRunInputDB;
using Versions = records::LogicalTableDataVersionDB;
using Pointers = records::LogicalTableDataVersionPointerDB;
using Runs = records::LogicalFunctionRunDB;

Select latest_pointer(std::optional<objects::SqlDateTime> at) {
  Select lp;
  lp.column(col(&Pointers::id)).column(col(&Pointers::status)).from(relation_name<Pointers>());
  lp.where(eq(qcol(&Pointers::logical_table_data_version_id), qcol(&Versions::id)));
  // With pointers set at 10:00 and 12:00, a limit of 11:00 picks the first and no limit the
  // second.
  if (at)
    lp.where(le(qcol(&Pointers::set_on), Sql::value(*at)));
  // The id settles ties between pointers set at the same moment, so the pick is stable.
  lp.order_by(col(&Pointers::set_on), Direction::Desc).order_by(col(&Pointers::id), Direction::Desc).limit(1).offset(0);
  return lp;
}
} // namespace

Select lfr_inputs_latest_pointer_query(std::optional<objects::SqlDateTime> at) {
  Select s;
  // The inner lateral join drops a version that has no pointer by the given time. The null test in
  // the filter keeps versions without a producer, for which the comparison alone would be null and
  // lose the row.
  s.from(relation_name<Inputs>())
      .join(JoinKind::Inner, relation_name<Versions>(),
            eq(qcol(&Versions::id), qcol(&Inputs::requirement_logical_table_data_version_id)))
      .join(JoinKind::InnerLateral, latest_pointer(at), ids::latest_pointer, Sql::value(true))
      .join(JoinKind::Left, relation_name<Runs>(), ids::producer_lfr,
            eq(qcol(&Versions::producer_logical_function_run_id), qcol(ids::producer_lfr, &Runs::id)))
      .where(any_of({is_null(qcol(&Versions::producer_logical_function_run_id)),
                     ne(qcol(&Versions::producer_logical_function_run_id), qcol(&Inputs::logical_function_run_id))}));
  return s;
}

Select transaction_inputs_latest_pointer_query(Sql transaction) {
  constexpr std::string_view member = "member";
  Select runs;
  // OFFSET 0 keeps PostgreSQL from merging a subquery into the outer query, here and in the ones
  // below.
  runs.column(Sql::column(member, "id"))
      .from(relation_name<Runs>(), member)
      .where(eq(Sql::column(member, "transaction_id"), std::move(transaction)))
      .offset(0);
  Select inputs;
  inputs.column(qcol(&Inputs::logical_function_run_id))
      .column(qcol(&Inputs::requirement_logical_table_data_version_id))
      .from(relation_name<Inputs>())
      .where(eq(qcol(&Inputs::logical_function_run_id), Sql::column(member, "id")))
      .offset(0);
  Select version;
  version.column(qcol(&Versions::id))
      .column(qcol(&Versions::producer_logical_function_run_id))
      .from(relation_name<Versions>())
      .where(eq(qcol(&Versions::id), qcol(&Inputs::requirement_logical_table_data_version_id)))
      .offset(0);
  Select producer;
  producer.column(qcol(ids::producer_lfr, &Runs::id))
      .column(qcol(ids::producer_lfr, &Runs::status))
      .from(relation_name<Runs>(), ids::producer_lfr)
      .where(eq(qcol(ids::producer_lfr, &Runs::id), qcol(&Versions::producer_logical_function_run_id)))
      .offset(0);
  Select s;
  // Each lateral reads columns of an earlier one, so the order is fixed: run, input, version, then
  // pointer and producer. The subqueries carry their tables' own names, which lets latest_pointer
  // and the filter refer to them unchanged, but only the columns selected above are visible.
  s.from(runs, member)
      .join(JoinKind::InnerLateral, inputs, relation_name<Inputs>(), Sql::value(true))
      .join(JoinKind::InnerLateral, version, relation_name<Versions>(), Sql::value(true))
      .join(JoinKind::InnerLateral, latest_pointer(std::nullopt), ids::latest_pointer, Sql::value(true))
      .join(JoinKind::LeftLateral, producer, ids::producer_lfr, Sql::value(true))
      .where(any_of({is_null(qcol(&Versions::producer_logical_function_run_id)),
                     ne(qcol(&Versions::producer_logical_function_run_id), qcol(&Inputs::logical_function_run_id))}));
  return s;
}

Sql producer_unfinished_condition() {
  using Status = objects::LogicalFunctionRunStatus;
  const SqlValue finished[] = {std::string(objects::code(Status::Done)), std::string(objects::code(Status::Committed))};
  // Without a producer the left join leaves a null id, and the first test makes the condition
  // false, not null. Any status but the two listed counts as unfinished.
  return all_of(
      {is_not_null(qcol(ids::producer_lfr, &Runs::id)), not_in_list(qcol(ids::producer_lfr, &Runs::status), finished)});
}

} // namespace qx::queries
