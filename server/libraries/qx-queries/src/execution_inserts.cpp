/*
 * Builds the SQL statements that look up executions and function runs, take a transaction lock and
 * find runs held back by their inputs. Nothing here touches a connection: a caller gets a
 * statement with its bound values and runs it. The single-row lookups share one shape, in which
 * equality conditions narrow the rows and a descending sort on the trigger time with a limit of
 * one keeps the newest.
 */
#include "qx/queries/execution_inserts.hpp"

#include <string>

#include "qx/objects/enums.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/latest_pointer.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries::execution_rows {

namespace {
using Runs = records::LogicalFunctionRunDB;
using Inputs = records::LogicalFunctionRunInputDB;

// Gives at most one row; `condition` has to narrow the runs by itself, since nothing else is
// filtered here.
Select newest_of(const Relation<records::LogicalFunctionRunDB>& runs, Sql condition) {
  Select select;
  select.columns(runs.columns).from(runs.name).where(std::move(condition));
  select.order_by(Sql::ident("triggered_on"), Direction::Desc).limit(1);
  return select;
}
} // namespace

constexpr Relation<records::ExecutionDB> executions = relation<records::ExecutionDB, objects::ExecutionColumns>();
constexpr Relation<records::LogicalTableDataVersionDB> logical_table_data_versions =
    relation<records::LogicalTableDataVersionDB, objects::LogicalTableDataVersionColumns>();
constexpr Relation<records::PhysicalTableDataVersionDBWithFunction> physical_table_data_versions_with_function =
    relation<records::PhysicalTableDataVersionDBWithFunction, objects::PhysicalTableDataVersionWithFunctionColumns>();
// The relation is named here, so these columns are read from the current pointers and not from the
// relation the record type would give by default.
constexpr Relation<records::LogicalFunctionRunPointerDB> logical_function_run_pointers_current =
    relation<records::LogicalFunctionRunPointerDB, objects::LogicalFunctionRunPointerColumns>(
        "logical_function_run_pointers_current");

SqlStatement latest_execution_statement(const objects::FunctionVersionId& version, objects::TriggerType trigger_type) {
  Select select;
  select.columns(executions.columns).from(executions.name);
  select.where(eq(Sql::ident("function_version_id"), Sql::value(key_sql_value(version))));
  select.where(eq(Sql::ident("trigger_type"), Sql::value(objects::to_sql_value(trigger_type))));
  select.order_by(Sql::ident("triggered_on"), Direction::Desc).limit(1);
  return select.statement();
}

SqlStatement execution_by_external_uid_statement(const objects::FunctionId& function, const objects::ExternalUid& uid) {
  Select select;
  select.columns(executions.columns).from(executions.name);
  select.where(eq(Sql::ident("function_id"), Sql::value(key_sql_value(function))));
  select.where(eq(Sql::ident("external_uid"), Sql::value(objects::SqlValue(std::string(uid.str())))));
  select.order_by(Sql::ident("triggered_on"), Direction::Desc).limit(1);
  return select.statement();
}

// `column` has to be a column of the runs relation: it goes into the text as an identifier, while
// `value` is bound as a parameter.
SqlStatement execution_run_statement(const objects::ExecutionId& execution, std::string_view column,
                                     const objects::SqlValue& value) {
  const auto& runs = relations::logical_function_runs;
  return newest_of(runs, all_of({eq(Sql::ident("execution_id"), Sql::value(key_sql_value(execution))),
                                 eq(Sql::ident(column), Sql::value(value))}))
      .statement();
}

// The lock lasts until the transaction ends and has no unlock call, so it has to be taken inside
// the transaction that does the guarded work; run alone, it is released as soon as the statement
// finishes. Equal keys hash to the same 64-bit number and so wait for each other. Two different
// keys that happen to collide also wait, which costs time but not correctness.
SqlStatement advisory_xact_lock_statement(const std::string& key) {
  return (Sql("SELECT pg_advisory_xact_lock(hashtextextended(") + Sql::value(objects::SqlValue(key)) + ", 0))")
      .statement();
}

SqlStatement previous_function_run_statement(const objects::FunctionId& function, const objects::AtTime& before) {
  const auto& runs = relations::logical_function_runs;
  Select select;
  select.columns(runs.columns).from(runs.name);
  select.where(eq(Sql::ident("function_id"), Sql::value(key_sql_value(function))));
  // Strictly earlier: a run triggered exactly at `before` is not its own predecessor.
  select.where(lt(Sql::ident("triggered_on"), Sql::value(time_value(before))));
  // The id settles ties between runs triggered at the same instant, so repeated reads pick the
  // same row.
  select.order_by(Sql::ident("triggered_on"), Direction::Desc).order_by(Sql::ident("id"), Direction::Desc).limit(1);
  return select.statement();
}

// Of the candidates, selects the runs with at least one blocking input. For example, with
// candidates R1 and R2, where R1 reads a table version whose producer run failed and R2 has
// neither a voided input nor a failed or held producer, only R1's id comes back.
SqlStatement initial_on_hold_statement(const objects::ExecutionId& execution, const objects::AtTime& at,
                                       std::span<const objects::LogicalFunctionRunId> candidates) {
  using Status = objects::LogicalFunctionRunStatus;
  using PointerStatus = objects::LogicalPointerStatus;
  const SqlValue held[] = {std::string(objects::code(Status::Failed)), std::string(objects::code(Status::OnHold))};
  Select inputs = lfr_inputs_latest_pointer_query(objects::SqlDateTime(at.value()));
  inputs.column(Sql("1"));
  // Ties the subquery to the outer row; without it, one blocked input anywhere would put all the
  // candidates on hold.
  inputs.where(eq(qcol(&Inputs::logical_function_run_id), qcol(&Runs::id)));
  // An input blocks when its latest pointer is voided, or when a producing run exists and is
  // failed or itself on hold. An input with no producing run can therefore block only through the
  // voided status.
  inputs.where(any_of({eq(qcol(ids::latest_pointer, &records::LogicalTableDataVersionPointerDB::status),
                          Sql::value(objects::to_sql_value(PointerStatus::Voided))),
                       all_of({is_not_null(qcol(ids::producer_lfr, &Runs::id)),
                               in_list(qcol(ids::producer_lfr, &Runs::status), held)})}));
  Select outer;
  outer.distinct().column(qcol(&Runs::id)).from(relation_name<Runs>());
  // Candidates belonging to another execution are dropped here, even when their inputs are
  // blocked.
  outer.where(eq(qcol(&Runs::execution_id), Sql::value(key_sql_value(execution))));
  outer.where(any_of_array(qcol(&Runs::id), key_values(candidates)));
  outer.where(exists(inputs));
  return outer.statement();
}

} // namespace qx::queries::execution_rows
