#include "qx/queries/metrics_query.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qx/queries/statement_error.hpp"

namespace qx::queries {

namespace {
using Pfr = ids::PhysicalFunctionRuns;
using Runs = ids::LogicalFunctionRuns;
using RunNames = ids::FunctionRunsWithNames;
using RunPointers = ids::LogicalFunctionRunPointers;
using Inputs = ids::LogicalFunctionRunInputs;
using VersionNames = ids::TableDataVersionsWithNames;
using Ltdv = ids::LogicalTableDataVersions;
using Col = ids::MetricsColumns;
using Status = objects::LogicalFunctionRunStatus;

constexpr std::string_view pointers_current = "logical_function_run_pointers_current";
const std::string_view p = ids::text(ids::MetricsAliases::P);

Sql text_value(std::string_view text) { return Sql::value(std::string(text)); }
Sql null_text() { return Sql::value(objects::SqlNull{objects::SqlKind::Text}); }
Sql zero() { return Sql::value(std::int32_t{0}); }
Sql one() { return Sql::value(std::int32_t{1}); }
Sql on_true() { return Sql::value(true); }

// A column of the derived table named like the catalog relation.
template <class M> Sql own(M member) { return qcol(member); }
// A column of the relation aliased "p" inside a derived table.
template <class M> Sql of_p(M member) { return qcol(p, member); }

std::vector<SqlValue> id_texts(const auto& ids) {
  std::vector<SqlValue> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    out.emplace_back(id.to_text());
  return out;
}

std::vector<SqlValue> status_codes(std::span<const Status> statuses) {
  std::vector<SqlValue> out;
  out.reserve(statuses.size());
  for (Status s : statuses)
    out.emplace_back(std::string(objects::code(s)));
  return out;
}

// The instant of a bound; years outside what a bound statement value carries are refused.
Result<objects::SqlDateTime> window_bound(std::int64_t ms) {
  using namespace std::chrono;
  constexpr sys_days first = sys_days(year(-32767) / 1 / 1);
  constexpr sys_days after_last = sys_days(year(32767) / 12 / 31) + days(1);
  const milliseconds lowest = duration_cast<milliseconds>(first.time_since_epoch());
  const milliseconds highest = duration_cast<milliseconds>(after_last.time_since_epoch()) - milliseconds(1);
  if (ms < lowest.count() || ms > highest.count())
    return fail(SqlError::query_error(fmt::format("Metrics window bound out of range: {}", ms)));
  return objects::SqlDateTime(milliseconds(ms));
}

Select pointer_sub_query() {
  Select s;
  s.column(of_p(RunPointers::LogicalFunctionRunId))
      .from(pointers_current, p)
      .where(eq(of_p(RunPointers::PhysicalFunctionRunId), qcol(Pfr::Id)))
      .where(eq(of_p(RunPointers::Status), text_value(objects::code(objects::LogicalPointerStatus::Bound))))
      .offset(0);
  return s;
}

Select run_sub_query() {
  Select s;
  for (Runs c : {Runs::Id, Runs::CollectionId, Runs::GroupId, Runs::ProjectId, Runs::Status, Runs::TransactionId})
    s.column(of_p(c));
  s.from(relation_name<Runs>(), p).where(eq(of_p(Runs::Id), own(RunPointers::LogicalFunctionRunId))).offset(0);
  return s;
}

Select inputs_sub_query() {
  Select s;
  s.column(of_p(Inputs::LogicalFunctionRunId))
      .column(of_p(Inputs::RequirementLogicalTableDataVersionId))
      .column(of_p(Inputs::RequirementDependencyPos))
      .from(relation_name<Inputs>(), p)
      .where(eq(of_p(Inputs::LogicalFunctionRunId), own(RunNames::Id)))
      .offset(0);
  return s;
}

Select version_sub_query(Sql condition) {
  Select s;
  for (VersionNames c :
       {VersionNames::Id, VersionNames::TableId, VersionNames::ProjectId, VersionNames::CollectionId,
        VersionNames::GroupId, VersionNames::ProducerLogicalFunctionRunId, VersionNames::FunctionParamPos,
        VersionNames::Private, VersionNames::RowCount, VersionNames::DataBytes, VersionNames::HasData})
    s.column(of_p(c));
  s.from(relation_name<VersionNames>(), p).where(std::move(condition)).offset(0);
  return s;
}

void join_inputs(Select& s) { s.join(JoinKind::InnerLateral, inputs_sub_query(), relation_name<Inputs>(), on_true()); }
void join_input_versions(Select& s) {
  s.join(JoinKind::InnerLateral,
         version_sub_query(eq(of_p(VersionNames::Id), own(Inputs::RequirementLogicalTableDataVersionId))),
         relation_name<VersionNames>(), on_true());
}
void join_output_versions(Select& s) {
  s.join(JoinKind::InnerLateral,
         version_sub_query(eq(of_p(VersionNames::ProducerLogicalFunctionRunId), own(RunNames::Id))),
         relation_name<VersionNames>(), on_true());
}

Sql exists_in(std::string_view relation, std::string_view id_column, Sql value) {
  Select s;
  s.column(one()).from(relation).where(eq(Sql::column(relation, id_column), std::move(value)));
  return exists(s);
}

struct Filters {
  std::vector<SqlValue> collections, excluded_collections, groups, excluded_groups;
};

// Included and excluded collections, then groups, on one side.
void add_side_filters(Select& s, const Filters& f, Sql collection, Sql group) {
  if (!f.collections.empty())
    s.where(in_list(collection, f.collections));
  if (!f.excluded_collections.empty())
    s.where(not_in_list(collection, f.excluded_collections));
  if (!f.groups.empty())
    s.where(in_list(group, f.groups));
  if (!f.excluded_groups.empty())
    s.where(not_in_list(group, f.excluded_groups));
}

// An included list matches when either side lies in it; an excluded list removes a row when either
// side lies in it.
void add_both_side_filters(Select& s, const Filters& f) {
  auto both = [&](const std::vector<SqlValue>& included, const std::vector<SqlValue>& excluded, Sql t, Sql r) {
    if (!included.empty())
      s.where(any_of({in_list(t, included), in_list(r, included)}));
    if (!excluded.empty()) {
      s.where(not_in_list(t, excluded));
      s.where(not_in_list(r, excluded));
    }
  };
  both(f.collections, f.excluded_collections, own(VersionNames::CollectionId), own(RunNames::CollectionId));
  both(f.groups, f.excluded_groups, own(VersionNames::GroupId), own(RunNames::GroupId));
}

void add_input_conditions(Select& s) {
  s.where(is_not_null(own(Inputs::RequirementLogicalTableDataVersionId)));
  s.where(ge(own(Inputs::RequirementDependencyPos), zero()));
}

void add_version_dimension_checks(Select& s) {
  s.where(exists_in(relation_name<ids::CollectionsActive>(), name_of(ids::CollectionsActive::Id),
                    own(VersionNames::CollectionId)));
  s.where(
      exists_in(relation_name<ids::ProjectsActive>(), name_of(ids::ProjectsActive::Id), own(VersionNames::ProjectId)));
}

void add_version_conditions(Select& s, const std::vector<SqlValue>& statuses) {
  s.where(ge(own(VersionNames::FunctionParamPos), zero()));
  s.where(eq(own(VersionNames::Private), Sql::value(false)));
  if (!statuses.empty())
    s.where(in_list(own(RunNames::Status), statuses));
}

struct Side {
  FlowNodeKind kind;
  std::optional<Sql> value;
};

} // namespace

std::string_view flow_node_kind_text(FlowNodeKind kind) {
  switch (kind) {
  case FlowNodeKind::Dim: return "Dim";
  case FlowNodeKind::ExternalSource: return "ExternalSource";
  case FlowNodeKind::ExternalDestination: return "ExternalDestination";
  case FlowNodeKind::Unused: return "Unused";
  }
  return {};
}

Sql bucket_column(std::uint8_t granularity) {
  switch (granularity) {
  case 0: return qcol(Pfr::EndedOnHourMs);
  case 1: return qcol(Pfr::EndedOnDayMs);
  case 2: return qcol(Pfr::EndedOnWeekMs);
  default: return qcol(Pfr::EndedOnMonthMs);
  }
}

Sql sum_of(Sql expr) { return call("COALESCE", {cast(call("SUM", {std::move(expr)}), "BIGINT"), zero()}); }
Sql count_of(Sql expr) { return call("COUNT", {std::move(expr)}); }
Sql kind_value(FlowNodeKind kind) { return text_value(flow_node_kind_text(kind)); }

Result<Select> metrics_flow_query(const FlowQuery& q) {
  const objects::SqlDateTime start = QX_TRY(window_bound(q.window_start_ms));
  const objects::SqlDateTime end = QX_TRY(window_bound(q.window_end_ms));
  const Filters filters{id_texts(q.collections), id_texts(q.excluded_collections), id_texts(q.groups),
                        id_texts(q.excluded_groups)};
  const std::vector<SqlValue> statuses = status_codes(q.statuses);
  const Sql version_dim = q.by_group ? own(VersionNames::GroupId) : own(VersionNames::CollectionId);
  const Sql run_dim = q.by_group ? own(RunNames::GroupId) : own(RunNames::CollectionId);

  auto branch = [&](bool distinct, Side source, Side target, std::optional<Sql> source_project) {
    Select s;
    if (distinct)
      s.distinct();
    auto side = [](const Side& x) { return x.value ? *x.value : null_text(); };
    s.column(bucket_column(q.granularity), name_of(Col::Bucket))
        .column(kind_value(source.kind), name_of(Col::SourceKind))
        .column(side(source), name_of(Col::Source))
        .column(kind_value(target.kind), name_of(Col::TargetKind))
        .column(side(target), name_of(Col::Target))
        .column(own(RunNames::Status), name_of(Col::Status))
        .column(own(RunNames::Id), name_of(Col::LfrId))
        .column(own(VersionNames::Id), name_of(Col::SourceLtdvId))
        .column(own(VersionNames::TableId), name_of(Col::TableId))
        .column(own(VersionNames::RowCount), name_of(Col::SourceRowCount))
        .column(own(VersionNames::DataBytes), name_of(Col::SourceDataBytes))
        .column(own(RunNames::ProjectId), name_of(Col::ProjectId))
        .column(source_project ? *source_project : null_text(), name_of(Col::SourceProjectId));
    s.from(relation_name<Pfr>())
        .join(JoinKind::InnerLateral, pointer_sub_query(), relation_name<RunPointers>(), on_true())
        .join(JoinKind::InnerLateral, run_sub_query(), relation_name<RunNames>(), on_true());
    return s;
  };
  auto base_conditions = [&](Select& s) {
    s.where(ge(qcol(Pfr::EndedOn), Sql::value(start)));
    s.where(lt(qcol(Pfr::EndedOn), Sql::value(end)));
    s.where(exists_in(relation_name<ids::CollectionsActive>(), name_of(ids::CollectionsActive::Id),
                      own(RunNames::CollectionId)));
    s.where(
        exists_in(relation_name<ids::ProjectsActive>(), name_of(ids::ProjectsActive::Id), own(RunNames::ProjectId)));
    const Status inactive[] = {Status::Committed, Status::Done,     Status::Error,
                               Status::Failed,    Status::Canceled, Status::Yanked};
    s.where(in_list(own(RunNames::Status), status_codes(inactive)));
  };

  // 1: edges between dimension values, from the versions a run read to the run.
  Select edges =
      branch(true, {FlowNodeKind::Dim, version_dim}, {FlowNodeKind::Dim, run_dim}, own(VersionNames::ProjectId));
  join_inputs(edges);
  join_input_versions(edges);
  base_conditions(edges);
  add_input_conditions(edges);
  add_version_dimension_checks(edges);
  add_version_conditions(edges, statuses);
  add_both_side_filters(edges, filters);

  // 2: runs without counted inputs, fed from outside.
  Select sources = branch(false, {FlowNodeKind::ExternalSource, {}}, {FlowNodeKind::Dim, run_dim}, {});
  join_output_versions(sources);
  sources.join(JoinKind::Left, relation_name<Inputs>(),
               all_of({eq(qcol(Inputs::LogicalFunctionRunId), own(RunNames::Id)),
                       is_not_null(qcol(Inputs::RequirementLogicalTableDataVersionId)),
                       ge(qcol(Inputs::RequirementDependencyPos), zero())}));
  base_conditions(sources);
  sources.where(is_null(qcol(Inputs::LogicalFunctionRunId)));
  add_version_conditions(sources, statuses);
  add_side_filters(sources, filters, own(RunNames::CollectionId), own(RunNames::GroupId));

  // 3: runs without public outputs, flowing out of the platform.
  Select destinations =
      branch(true, {FlowNodeKind::Dim, run_dim}, {FlowNodeKind::ExternalDestination, {}}, own(RunNames::ProjectId));
  join_inputs(destinations);
  join_input_versions(destinations);
  base_conditions(destinations);
  add_input_conditions(destinations);
  add_version_dimension_checks(destinations);
  {
    Select outputs;
    outputs.column(one())
        .from(relation_name<Ltdv>())
        .where(eq(qcol(Ltdv::ProducerLogicalFunctionRunId), own(RunNames::Id)))
        .where(ge(qcol(Ltdv::FunctionParamPos), zero()))
        .where(eq(qcol(Ltdv::Private), Sql::value(false)));
    destinations.where(not_exists(outputs));
  }
  add_version_conditions(destinations, statuses);
  add_side_filters(destinations, filters, own(RunNames::CollectionId), own(RunNames::GroupId));

  // 4: outputs that no run reads.
  Select unused =
      branch(false, {FlowNodeKind::Dim, version_dim}, {FlowNodeKind::Unused, {}}, own(VersionNames::ProjectId));
  join_output_versions(unused);
  base_conditions(unused);
  {
    Select readers;
    readers.column(one())
        .from(relation_name<Inputs>())
        .where(eq(qcol(Inputs::RequirementLogicalTableDataVersionId), own(VersionNames::Id)))
        .where(ge(qcol(Inputs::RequirementDependencyPos), zero()));
    unused.where(not_exists(readers));
  }
  add_version_conditions(unused, statuses);
  add_side_filters(unused, filters, own(VersionNames::CollectionId), own(VersionNames::GroupId));

  edges.union_all(std::move(sources)).union_all(std::move(destinations)).union_all(std::move(unused));
  return edges;
}

} // namespace qx::queries
