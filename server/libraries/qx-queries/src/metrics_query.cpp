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

namespace {

const objects::LogicalFunctionRunStatus ended_run_statuses[] = {
    objects::LogicalFunctionRunStatus::Committed, objects::LogicalFunctionRunStatus::Done,
    objects::LogicalFunctionRunStatus::Error,     objects::LogicalFunctionRunStatus::Failed,
    objects::LogicalFunctionRunStatus::Canceled,  objects::LogicalFunctionRunStatus::Yanked};

// The runs whose bound attempt ended inside the window, of an active collection and project, in an
// ended status: FROM and WHERE of every metrics statement, without columns.
Select ended_run_base(const objects::SqlDateTime& start, const objects::SqlDateTime& end) {
  Select s;
  s.from(relation_name<Pfr>())
      .join(JoinKind::InnerLateral, pointer_sub_query(), relation_name<RunPointers>(), on_true())
      .join(JoinKind::InnerLateral, run_sub_query(), relation_name<RunNames>(), on_true());
  s.where(ge(qcol(Pfr::EndedOn), Sql::value(start)));
  s.where(lt(qcol(Pfr::EndedOn), Sql::value(end)));
  s.where(exists_in(relation_name<ids::CollectionsActive>(), name_of(ids::CollectionsActive::Id),
                    own(RunNames::CollectionId)));
  s.where(exists_in(relation_name<ids::ProjectsActive>(), name_of(ids::ProjectsActive::Id), own(RunNames::ProjectId)));
  s.where(in_list(own(RunNames::Status), status_codes(ended_run_statuses)));
  return s;
}

// Public versions only: at a parameter position, not private.
void add_public_version_conditions(Select& s) {
  s.where(ge(own(VersionNames::FunctionParamPos), zero()));
  s.where(eq(own(VersionNames::Private), Sql::value(false)));
}

Sql count_distinct(Sql expr) { return Sql("COUNT(DISTINCT ") + expr + Sql(")"); }
Sql metric_of(std::string_view alias, Col column) { return Sql::column(alias, name_of(column)); }
std::string_view alias(ids::MetricsAliases a) { return ids::text(a); }

// What one run read: distinct input versions and their rows and bytes at every input position.
Select run_inputs_totals() {
  Select s;
  s.column(count_distinct(own(Inputs::RequirementLogicalTableDataVersionId)), name_of(Col::TablesIn))
      .column(sum_of(own(VersionNames::RowCount)), name_of(Col::RowsIn))
      .column(sum_of(own(VersionNames::DataBytes)), name_of(Col::BytesIn))
      .from(relation_name<Inputs>());
  join_input_versions(s);
  s.where(eq(own(Inputs::LogicalFunctionRunId), own(RunNames::Id)));
  add_input_conditions(s);
  add_version_dimension_checks(s);
  add_public_version_conditions(s);
  return s;
}

// What one run wrote: public output versions with data.
Select run_outputs_totals() {
  Select s;
  s.column(count_of(one()), name_of(Col::TablesOut))
      .column(sum_of(own(VersionNames::RowCount)), name_of(Col::RowsOut))
      .column(sum_of(own(VersionNames::DataBytes)), name_of(Col::BytesOut))
      .from(relation_name<VersionNames>())
      .where(eq(own(VersionNames::ProducerLogicalFunctionRunId), own(RunNames::Id)))
      .where(eq(own(VersionNames::HasData), Sql::value(true)));
  add_public_version_conditions(s);
  return s;
}

Select node_statement(const FlowQuery& q, const objects::SqlDateTime& start, const objects::SqlDateTime& end,
                      const Filters& filters, const std::vector<SqlValue>& statuses) {
  const std::string_view ins = alias(ids::MetricsAliases::Ins), outs = alias(ids::MetricsAliases::Outs);
  Select inner = ended_run_base(start, end);
  inner.column(bucket_column(q.granularity), name_of(Col::Bucket));
  if (!q.by_group)
    inner.column(own(RunNames::CollectionId), name_of(Col::CollectionId));
  inner.column(own(RunNames::GroupId), name_of(Col::GroupId))
      .column(own(RunNames::ProjectId), name_of(Col::ProjectId))
      .column(own(RunNames::Status), name_of(Col::Status))
      .column(count_of(one()), name_of(Col::FnRuns))
      .column(count_distinct(own(RunNames::TransactionId)), name_of(Col::Transactions))
      .column(sum_of(metric_of(outs, Col::TablesOut)), name_of(Col::TableVersionsOut))
      .column(sum_of(metric_of(outs, Col::RowsOut)), name_of(Col::RowCountOut))
      .column(sum_of(metric_of(outs, Col::BytesOut)), name_of(Col::DataBytesOut))
      .column(sum_of(metric_of(ins, Col::TablesIn)), name_of(Col::TableVersionsIn))
      .column(sum_of(metric_of(ins, Col::RowsIn)), name_of(Col::RowCountIn))
      .column(sum_of(metric_of(ins, Col::BytesIn)), name_of(Col::DataBytesIn));
  inner.join(JoinKind::LeftLateral, run_inputs_totals(), ins, on_true());
  inner.join(JoinKind::LeftLateral, run_outputs_totals(), outs, on_true());
  if (!statuses.empty())
    inner.where(in_list(own(RunNames::Status), statuses));
  add_side_filters(inner, filters, own(RunNames::CollectionId), own(RunNames::GroupId));
  inner.group_by(bucket_column(q.granularity));
  if (!q.by_group)
    inner.group_by(own(RunNames::CollectionId));
  inner.group_by(own(RunNames::GroupId)).group_by(own(RunNames::ProjectId)).group_by(own(RunNames::Status));

  const std::string_view a = alias(ids::MetricsAliases::A), c = alias(ids::MetricsAliases::C),
                         g = alias(ids::MetricsAliases::G), pr = alias(ids::MetricsAliases::Pr);
  Select nodes;
  nodes.column(metric_of(a, Col::Bucket), name_of(Col::Bucket))
      .column(kind_value(FlowNodeKind::Dim), name_of(Col::Kind));
  if (q.by_group)
    nodes.column(null_text(), name_of(Col::CollectionId)).column(null_text(), name_of(Col::CollectionName));
  else
    nodes.column(metric_of(a, Col::CollectionId), name_of(Col::CollectionId))
        .column(Sql::column(c, "name"), name_of(Col::CollectionName));
  nodes.column(metric_of(a, Col::GroupId), name_of(Col::GroupId))
      .column(Sql::column(g, "name"), name_of(Col::GroupName))
      .column(metric_of(a, Col::ProjectId), name_of(Col::ProjectId))
      .column(Sql::column(pr, "name"), name_of(Col::ProjectName));
  for (Col column : {Col::Status, Col::FnRuns, Col::Transactions, Col::TableVersionsOut, Col::RowCountOut,
                     Col::DataBytesOut, Col::TableVersionsIn, Col::RowCountIn, Col::DataBytesIn})
    nodes.column(metric_of(a, column), name_of(column));
  nodes.column(cast(Sql::value(std::int32_t{0}), "BIGINT"), name_of(Col::LogicalTablesOut));
  nodes.from(inner, a);
  if (!q.by_group)
    nodes.join(JoinKind::Left, relation_name<ids::CollectionsResolved>(), c,
               eq(Sql::column(c, "id"), metric_of(a, Col::CollectionId)));
  nodes.join(JoinKind::Left, relation_name<ids::Groups>(), g,
             all_of({eq(Sql::column(g, "id"), metric_of(a, Col::GroupId)),
                     eq(Sql::column(g, "project_id"), metric_of(a, Col::ProjectId))}));
  nodes.join(JoinKind::Left, relation_name<ids::ProjectsResolved>(), pr,
             eq(Sql::column(pr, "id"), metric_of(a, Col::ProjectId)));
  nodes.order_by(metric_of(a, Col::Bucket), Direction::Desc);
  return nodes;
}

Select edge_statement(const FlowQuery& q, const Select& flow) {
  const std::string_view e = alias(ids::MetricsAliases::E), a = alias(ids::MetricsAliases::A),
                         src = alias(ids::MetricsAliases::SrcC), tgt = alias(ids::MetricsAliases::TgtC),
                         proj = alias(ids::MetricsAliases::Proj);
  const Col keys[] = {Col::Bucket, Col::SourceKind, Col::Source,    Col::TargetKind,
                      Col::Target, Col::Status,     Col::ProjectId, Col::SourceProjectId};
  Select inner;
  for (Col key : keys)
    inner.column(metric_of(e, key), name_of(key));
  inner.column(count_distinct(metric_of(e, Col::LfrId)), name_of(Col::FnRuns))
      .column(count_distinct(metric_of(e, Col::SourceLtdvId)), name_of(Col::Tables))
      .column(sum_of(metric_of(e, Col::SourceRowCount)), name_of(Col::RowCount))
      .column(sum_of(metric_of(e, Col::SourceDataBytes)), name_of(Col::DataBytes))
      .from(flow, e);
  for (Col key : keys)
    inner.group_by(metric_of(e, key));

  Select edges;
  edges.column(metric_of(a, Col::Bucket), name_of(Col::Bucket))
      .column(metric_of(a, Col::SourceKind), name_of(Col::SourceKind))
      .column(metric_of(a, Col::Source), name_of(Col::Source))
      .column(Sql::column(src, "name"), name_of(Col::SourceName))
      .column(metric_of(a, Col::TargetKind), name_of(Col::TargetKind))
      .column(metric_of(a, Col::Target), name_of(Col::Target))
      .column(Sql::column(tgt, "name"), name_of(Col::TargetName))
      .column(metric_of(a, Col::Status), name_of(Col::Status))
      .column(metric_of(a, Col::ProjectId), name_of(Col::ProjectId))
      .column(Sql::column(proj, "name"), name_of(Col::ProjectName))
      .column(metric_of(a, Col::FnRuns), name_of(Col::FnRuns))
      .column(metric_of(a, Col::Tables), name_of(Col::Tables))
      .column(cast(Sql::value(std::int32_t{0}), "BIGINT"), name_of(Col::LogicalTables))
      .column(metric_of(a, Col::RowCount), name_of(Col::RowCount))
      .column(metric_of(a, Col::DataBytes), name_of(Col::DataBytes))
      .from(inner, a);
  const std::string_view names = q.by_group ? relation_name<ids::Groups>() : relation_name<ids::CollectionsResolved>();
  auto endpoint = [&](std::string_view table, Col side, Col project) {
    Sql on = eq(Sql::column(table, "id"), metric_of(a, side));
    if (q.by_group)
      on = all_of({std::move(on), eq(Sql::column(table, "project_id"), metric_of(a, project))});
    edges.join(JoinKind::Left, names, table, std::move(on));
  };
  endpoint(src, Col::Source, Col::SourceProjectId);
  endpoint(tgt, Col::Target, Col::ProjectId);
  edges.join(JoinKind::Left, relation_name<ids::ProjectsResolved>(), proj,
             eq(Sql::column(proj, "id"), metric_of(a, Col::ProjectId)));
  edges.order_by(metric_of(a, Col::Bucket), Direction::Desc)
      .order_by(metric_of(a, Col::Source), Direction::Asc, Nulls::Last)
      .order_by(metric_of(a, Col::Target), Direction::Asc, Nulls::Last)
      .order_by(metric_of(a, Col::Status), Direction::Asc);
  return edges;
}

Select node_table_statement(const FlowQuery& q, const objects::SqlDateTime& start, const objects::SqlDateTime& end,
                            const Filters& filters, const std::vector<SqlValue>& statuses) {
  Select s = ended_run_base(start, end);
  s.distinct()
      .column(bucket_column(q.granularity), name_of(Col::Bucket))
      .column(own(RunNames::ProjectId), name_of(Col::ProjectId))
      .column(q.by_group ? null_text() : own(RunNames::CollectionId), name_of(Col::CollectionId))
      .column(own(RunNames::GroupId), name_of(Col::GroupId))
      .column(own(RunNames::Status), name_of(Col::Status))
      .column(own(VersionNames::TableId), name_of(Col::TableId));
  join_output_versions(s);
  add_public_version_conditions(s);
  if (!statuses.empty())
    s.where(in_list(own(RunNames::Status), statuses));
  add_side_filters(s, filters, own(RunNames::CollectionId), own(RunNames::GroupId));
  return s;
}

Select edge_table_statement(const Select& flow) {
  const std::string_view e = alias(ids::MetricsAliases::E);
  Select s;
  s.distinct();
  for (Col key : {Col::Bucket, Col::ProjectId, Col::SourceKind, Col::Source, Col::TargetKind, Col::Target, Col::Status,
                  Col::TableId})
    s.column(metric_of(e, key), name_of(key));
  s.from(flow, e);
  return s;
}

} // namespace

Result<MetricsStatements> metrics_statements(const FlowQuery& q) {
  const objects::SqlDateTime start = QX_TRY(window_bound(q.window_start_ms));
  const objects::SqlDateTime end = QX_TRY(window_bound(q.window_end_ms));
  const Filters filters{id_texts(q.collections), id_texts(q.excluded_collections), id_texts(q.groups),
                        id_texts(q.excluded_groups)};
  const std::vector<SqlValue> statuses = status_codes(q.statuses);
  Select flow = QX_TRY(metrics_flow_query(q));
  MetricsStatements out{node_statement(q, start, end, filters, statuses), edge_statement(q, flow),
                        node_table_statement(q, start, end, filters, statuses), edge_table_statement(flow)};
  return out;
}

Select inflight_statement(const InflightFilter& f) {
  using Lfr = ids::LogicalFunctionRuns;
  const std::string_view collections = relation_name<ids::CollectionsActive>();
  const std::string_view groups = relation_name<ids::Groups>();
  const std::string_view projects = relation_name<ids::ProjectsActive>();
  const objects::LogicalFunctionRunStatus in_flight[] = {
      objects::LogicalFunctionRunStatus::Scheduled, objects::LogicalFunctionRunStatus::Requested,
      objects::LogicalFunctionRunStatus::ReScheduled, objects::LogicalFunctionRunStatus::Running,
      objects::LogicalFunctionRunStatus::OnHold};
  Select s;
  s.column(qcol(Lfr::CollectionId))
      .column(Sql::column(collections, "name"), name_of(Col::CollectionName))
      .column(qcol(Lfr::GroupId))
      .column(Sql::column(groups, "name"), name_of(Col::GroupName))
      .column(qcol(Lfr::ProjectId))
      .column(Sql::column(projects, "name"), name_of(Col::ProjectName))
      .column(qcol(Lfr::Status))
      .column(count_of(one()), name_of(Col::Count))
      .from(relation_name<Lfr>())
      .join(JoinKind::Inner, collections, eq(Sql::column(collections, "id"), qcol(Lfr::CollectionId)))
      .join(JoinKind::Left, groups,
            all_of({eq(Sql::column(groups, "id"), qcol(Lfr::GroupId)),
                    eq(Sql::column(groups, "project_id"), qcol(Lfr::ProjectId))}))
      .join(JoinKind::Inner, projects, eq(Sql::column(projects, "id"), qcol(Lfr::ProjectId)));
  s.where(in_list(qcol(Lfr::Status), status_codes(in_flight)));
  const Filters filters{id_texts(f.collections), id_texts(f.excluded_collections), id_texts(f.groups),
                        id_texts(f.excluded_groups)};
  add_side_filters(s, filters, qcol(Lfr::CollectionId), qcol(Lfr::GroupId));
  if (!f.statuses.empty())
    s.where(in_list(qcol(Lfr::Status), status_codes(f.statuses)));
  s.group_by(qcol(Lfr::CollectionId))
      .group_by(Sql::column(collections, "name"))
      .group_by(qcol(Lfr::GroupId))
      .group_by(Sql::column(groups, "name"))
      .group_by(qcol(Lfr::ProjectId))
      .group_by(Sql::column(projects, "name"))
      .group_by(qcol(Lfr::Status));
  return s;
}

} // namespace qx::queries
