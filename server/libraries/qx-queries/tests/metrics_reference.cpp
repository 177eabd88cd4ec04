// The reference statements of the metrics tests: the flow query as first written (one statement of
// four branches joined by UNION ALL), the flow rows from one pass over the window's runs, and the
// nodes, edges and their tables folded from flow rows, the nodes read run by run. Kept as they were
// written, apart from the statements the server runs, which the tests compare with them.

#include "metrics_reference.hpp"

#include <array>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "qx/queries/statement_error.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries::reference {

namespace {
using Pfr = records::PhysicalFunctionRunDB;
using Runs = records::LogicalFunctionRunDB;
using RunNames = records::FunctionRun;
using RunPointers = records::LogicalFunctionRunPointerDB;
using Inputs = records::LogicalFunctionRunInputDB;
using VersionNames = records::TableDataVersionDBWithNames;
using Ltdv = records::LogicalTableDataVersionDB;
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
Sql own(objects::CatalogColumn member) { return qcol(member); }
// A column of the relation aliased "p" inside a derived table.
Sql of_p(objects::CatalogColumn member) { return qcol(p, member); }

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
  s.column(of_p(&RunPointers::logical_function_run_id))
      .from(pointers_current, p)
      .where(eq(of_p(&RunPointers::physical_function_run_id), qcol(&Pfr::id)))
      .where(eq(of_p(&RunPointers::status), text_value(objects::code(objects::LogicalPointerStatus::Bound))))
      .offset(0);
  return s;
}

Select run_sub_query() {
  Select s;
  for (objects::CatalogColumn c : std::initializer_list<objects::CatalogColumn>{
           &Runs::id, &Runs::collection_id, &Runs::group_id, &Runs::project_id, &Runs::status, &Runs::transaction_id})
    s.column(of_p(c));
  s.from(relation_name<Runs>(), p).where(eq(of_p(&Runs::id), own(&RunPointers::logical_function_run_id))).offset(0);
  return s;
}

Select inputs_sub_query() {
  Select s;
  s.column(of_p(&Inputs::logical_function_run_id))
      .column(of_p(&Inputs::requirement_logical_table_data_version_id))
      .column(of_p(&Inputs::requirement_dependency_pos))
      .from(relation_name<Inputs>(), p)
      .where(eq(of_p(&Inputs::logical_function_run_id), own(&RunNames::id)))
      .offset(0);
  return s;
}

Select version_sub_query(Sql condition) {
  Select s;
  for (objects::CatalogColumn c : std::initializer_list<objects::CatalogColumn>{
           &VersionNames::id, &VersionNames::table_id, &VersionNames::project_id, &VersionNames::collection_id,
           &VersionNames::group_id, &VersionNames::producer_logical_function_run_id, &VersionNames::function_param_pos,
           &VersionNames::private_, &VersionNames::row_count, &VersionNames::data_bytes, &VersionNames::has_data})
    s.column(of_p(c));
  s.from(relation_name<VersionNames>(), p).where(std::move(condition)).offset(0);
  return s;
}

void join_inputs(Select& s) { s.join(JoinKind::InnerLateral, inputs_sub_query(), relation_name<Inputs>(), on_true()); }
void join_input_versions(Select& s) {
  s.join(JoinKind::InnerLateral,
         version_sub_query(eq(of_p(&VersionNames::id), own(&Inputs::requirement_logical_table_data_version_id))),
         relation_name<VersionNames>(), on_true());
}
void join_output_versions(Select& s) {
  s.join(JoinKind::InnerLateral,
         version_sub_query(eq(of_p(&VersionNames::producer_logical_function_run_id), own(&RunNames::id))),
         relation_name<VersionNames>(), on_true());
}

// The value is one of the relation's ids, tested as NOT (value NOT IN ids): the database hashes the
// ids once for a NOT IN, where an EXISTS becomes a join planned from its estimate of the runs of the
// window (the row-level-security filter's, far too low), which then reads every run once per
// collection and project. In a condition both forms hold for the same rows.
Sql exists_in(std::string_view relation, std::string_view id_column, Sql value) {
  Select s;
  s.column(Sql::column(relation, id_column)).from(relation);
  return not_(std::move(value) + " NOT IN " + s.sub());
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
  both(f.collections, f.excluded_collections, own(&VersionNames::collection_id), own(&RunNames::collection_id));
  both(f.groups, f.excluded_groups, own(&VersionNames::group_id), own(&RunNames::group_id));
}

void add_input_conditions(Select& s) {
  s.where(is_not_null(own(&Inputs::requirement_logical_table_data_version_id)));
  s.where(ge(own(&Inputs::requirement_dependency_pos), zero()));
}

void add_version_dimension_checks(Select& s) {
  s.where(exists_in(relation_name<records::ActiveCollectionDB>(), name_of(&records::ActiveCollectionDB::id),
                    own(&VersionNames::collection_id)));
  s.where(exists_in(relation_name<records::ActiveProjectDB>(), name_of(&records::ActiveProjectDB::id),
                    own(&VersionNames::project_id)));
}

void add_version_conditions(Select& s, const std::vector<SqlValue>& statuses) {
  s.where(ge(own(&VersionNames::function_param_pos), zero()));
  s.where(eq(own(&VersionNames::private_), Sql::value(false)));
  if (!statuses.empty())
    s.where(in_list(own(&RunNames::status), statuses));
}

struct Side {
  FlowNodeKind kind;
  std::optional<Sql> value;
};

} // namespace

Result<Select> metrics_flow_query(const FlowQuery& q) {
  const objects::SqlDateTime start = QX_TRY(window_bound(q.window_start_ms));
  const objects::SqlDateTime end = QX_TRY(window_bound(q.window_end_ms));
  const Filters filters{id_texts(q.collections), id_texts(q.excluded_collections), id_texts(q.groups),
                        id_texts(q.excluded_groups)};
  const std::vector<SqlValue> statuses = status_codes(q.statuses);
  const Sql version_dim = q.by_group ? own(&VersionNames::group_id) : own(&VersionNames::collection_id);
  const Sql run_dim = q.by_group ? own(&RunNames::group_id) : own(&RunNames::collection_id);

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
        .column(own(&RunNames::status), name_of(Col::Status))
        .column(own(&RunNames::id), name_of(Col::LfrId))
        .column(own(&VersionNames::id), name_of(Col::SourceLtdvId))
        .column(own(&VersionNames::table_id), name_of(Col::TableId))
        .column(own(&VersionNames::row_count), name_of(Col::SourceRowCount))
        .column(own(&VersionNames::data_bytes), name_of(Col::SourceDataBytes))
        .column(own(&RunNames::project_id), name_of(Col::ProjectId))
        .column(source_project ? *source_project : null_text(), name_of(Col::SourceProjectId));
    s.from(relation_name<Pfr>())
        .join(JoinKind::InnerLateral, pointer_sub_query(), relation_name<RunPointers>(), on_true())
        .join(JoinKind::InnerLateral, run_sub_query(), relation_name<RunNames>(), on_true());
    return s;
  };
  auto base_conditions = [&](Select& s) {
    s.where(ge(qcol(&Pfr::ended_on), Sql::value(start)));
    s.where(lt(qcol(&Pfr::ended_on), Sql::value(end)));
    s.where(exists_in(relation_name<records::ActiveCollectionDB>(), name_of(&records::ActiveCollectionDB::id),
                      own(&RunNames::collection_id)));
    s.where(exists_in(relation_name<records::ActiveProjectDB>(), name_of(&records::ActiveProjectDB::id),
                      own(&RunNames::project_id)));
    const Status inactive[] = {Status::Committed, Status::Done,     Status::Error,
                               Status::Failed,    Status::Canceled, Status::Yanked};
    s.where(in_list(own(&RunNames::status), status_codes(inactive)));
  };

  // 1: edges between dimension values, from the versions a run read to the run.
  Select edges =
      branch(true, {FlowNodeKind::Dim, version_dim}, {FlowNodeKind::Dim, run_dim}, own(&VersionNames::project_id));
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
               all_of({eq(qcol(&Inputs::logical_function_run_id), own(&RunNames::id)),
                       is_not_null(qcol(&Inputs::requirement_logical_table_data_version_id)),
                       ge(qcol(&Inputs::requirement_dependency_pos), zero())}));
  base_conditions(sources);
  sources.where(is_null(qcol(&Inputs::logical_function_run_id)));
  add_version_conditions(sources, statuses);
  add_side_filters(sources, filters, own(&RunNames::collection_id), own(&RunNames::group_id));

  // 3: runs without public outputs, flowing out of the platform.
  Select destinations =
      branch(true, {FlowNodeKind::Dim, run_dim}, {FlowNodeKind::ExternalDestination, {}}, own(&RunNames::project_id));
  join_inputs(destinations);
  join_input_versions(destinations);
  base_conditions(destinations);
  add_input_conditions(destinations);
  add_version_dimension_checks(destinations);
  {
    Select outputs;
    outputs.column(one())
        .from(relation_name<Ltdv>())
        .where(eq(qcol(&Ltdv::producer_logical_function_run_id), own(&RunNames::id)))
        .where(ge(qcol(&Ltdv::function_param_pos), zero()))
        .where(eq(qcol(&Ltdv::private_), Sql::value(false)));
    destinations.where(not_exists(outputs));
  }
  add_version_conditions(destinations, statuses);
  add_side_filters(destinations, filters, own(&RunNames::collection_id), own(&RunNames::group_id));

  // 4: outputs that no run reads.
  Select unused =
      branch(false, {FlowNodeKind::Dim, version_dim}, {FlowNodeKind::Unused, {}}, own(&VersionNames::project_id));
  join_output_versions(unused);
  base_conditions(unused);
  {
    Select readers;
    readers.column(one())
        .from(relation_name<Inputs>())
        .where(eq(qcol(&Inputs::requirement_logical_table_data_version_id), own(&VersionNames::id)))
        .where(ge(qcol(&Inputs::requirement_dependency_pos), zero()));
    unused.where(not_exists(readers));
  }
  add_version_conditions(unused, statuses);
  add_side_filters(unused, filters, own(&VersionNames::collection_id), own(&VersionNames::group_id));

  edges.union_all(std::move(sources)).union_all(std::move(destinations)).union_all(std::move(unused));
  return edges;
}

namespace {

const objects::LogicalFunctionRunStatus ended_run_statuses[] = {
    objects::LogicalFunctionRunStatus::Committed, objects::LogicalFunctionRunStatus::Done,
    objects::LogicalFunctionRunStatus::Error,     objects::LogicalFunctionRunStatus::Failed,
    objects::LogicalFunctionRunStatus::Canceled,  objects::LogicalFunctionRunStatus::Yanked};

// The window's conditions on its runs: ended inside it, of an active collection and project, in an
// ended status.
void add_ended_run_conditions(Select& s, const objects::SqlDateTime& start, const objects::SqlDateTime& end) {
  s.where(ge(qcol(&Pfr::ended_on), Sql::value(start)));
  s.where(lt(qcol(&Pfr::ended_on), Sql::value(end)));
  s.where(exists_in(relation_name<records::ActiveCollectionDB>(), name_of(&records::ActiveCollectionDB::id),
                    own(&RunNames::collection_id)));
  s.where(exists_in(relation_name<records::ActiveProjectDB>(), name_of(&records::ActiveProjectDB::id),
                    own(&RunNames::project_id)));
  s.where(in_list(own(&RunNames::status), status_codes(ended_run_statuses)));
}

// The runs whose bound attempt ended inside the window, each attempt's bound pointer and run read
// one by one: FROM and WHERE of the per-run statements, without columns.
Select per_run_base(const objects::SqlDateTime& start, const objects::SqlDateTime& end) {
  Select s;
  s.from(relation_name<Pfr>())
      .join(JoinKind::InnerLateral, pointer_sub_query(), relation_name<RunPointers>(), on_true())
      .join(JoinKind::InnerLateral, run_sub_query(), relation_name<RunNames>(), on_true());
  add_ended_run_conditions(s, start, end);
  return s;
}

// The same runs with the attempts, pointers and runs joined as sets: FROM and WHERE of the statements
// of a wide window's answer. The row-level-security filter makes the planner expect a two-hundredth
// of the window's runs; the joins are left free so that a window of many runs can be hashed (see
// metrics_window_is_wide).
// The inputs a run read, its input versions and its output versions, joined as sets.
// Public versions only: at a parameter position, not private.
void add_public_version_conditions(Select& s) {
  s.where(ge(own(&VersionNames::function_param_pos), zero()));
  s.where(eq(own(&VersionNames::private_), Sql::value(false)));
}

Sql count_distinct(Sql expr) { return Sql("COUNT(DISTINCT ") + expr + Sql(")"); }
Sql metric_of(std::string_view alias, Col column) { return Sql::column(alias, name_of(column)); }
std::string_view alias(ids::MetricsAliases a) { return ids::text(a); }

// What one run read: distinct input versions and their rows and bytes at every input position.
Select run_inputs_totals() {
  Select s;
  s.column(count_distinct(own(&Inputs::requirement_logical_table_data_version_id)), name_of(Col::TablesIn))
      .column(sum_of(own(&VersionNames::row_count)), name_of(Col::RowsIn))
      .column(sum_of(own(&VersionNames::data_bytes)), name_of(Col::BytesIn))
      .from(relation_name<Inputs>());
  join_input_versions(s);
  s.where(eq(own(&Inputs::logical_function_run_id), own(&RunNames::id)));
  add_input_conditions(s);
  add_version_dimension_checks(s);
  add_public_version_conditions(s);
  return s;
}

// What one run wrote: public output versions with data.
Select run_outputs_totals() {
  Select s;
  s.column(count_of(one()), name_of(Col::TablesOut))
      .column(sum_of(own(&VersionNames::row_count)), name_of(Col::RowsOut))
      .column(sum_of(own(&VersionNames::data_bytes)), name_of(Col::BytesOut))
      .from(relation_name<VersionNames>())
      .where(eq(own(&VersionNames::producer_logical_function_run_id), own(&RunNames::id)))
      .where(eq(own(&VersionNames::has_data), Sql::value(true)));
  add_public_version_conditions(s);
  return s;
}

// The flow rows of the edge statements, computed from one pass over the window's runs: the ended runs
// first, then each run's public outputs and its counted inputs once, and the four branches as filters
// over those two sets. Its rows are the flow query's, row for row; the flow query reads the window's
// runs and their versions again in each of its branches. Every test of another relation is a
// condition; joined as sets, every join is a plain one, so that the planner may hash each of them.
constexpr std::string_view ended_runs = "ended_runs", run_outputs = "run_outputs", run_inputs = "run_inputs";
constexpr std::string_view v_id = "v_id", v_table_id = "v_table_id", v_project_id = "v_project_id",
                           v_collection_id = "v_collection_id", v_group_id = "v_group_id", v_row_count = "v_row_count",
                           v_data_bytes = "v_data_bytes", v_has_data = "v_has_data";

// A run of the window with its bucket, the columns named as the run sub-query's.
// The run's columns and the joined version's, as the sets carry them.
// SELECT 1 FROM the relation WHERE every condition holds: what EXISTS asks of a row.
// Each public output of a window's run.
// Each counted input of a window's run with its version (of an active collection and project,
// public).
// The four branches of the flow over the sets of the window's runs, outputs and inputs: edges between
// dimension values, runs fed from outside, runs flowing out of the platform, outputs no run reads. No
// two branches share a pair of source and target kinds, so an edge, and a table of an edge, lies in
// one branch only.
// The window's runs, their public outputs and their counted inputs, as the sets the statements over a
// window read.
// The nodes of the per-node aggregate `a`, with their collection's, group's and project's names, newest
// bucket first.
Select named_nodes(const FlowQuery& q, const Select& inner) {
  const std::string_view a = alias(ids::MetricsAliases::A), c = alias(ids::MetricsAliases::C),
                         g = alias(ids::MetricsAliases::G), pr = alias(ids::MetricsAliases::Pr);
  Select nodes;
  nodes.column(metric_of(a, Col::Bucket), name_of(Col::Bucket))
      .column(kind_value(FlowNodeKind::Dim), name_of(Col::Kind));
  if (q.by_group)
    nodes.column(null_text(), name_of(Col::CollectionId)).column(null_text(), name_of(Col::CollectionName));
  else
    nodes.column(metric_of(a, Col::CollectionId), name_of(Col::CollectionId))
        .column(qcol(c, &records::CollectionDB::name), name_of(Col::CollectionName));
  nodes.column(metric_of(a, Col::GroupId), name_of(Col::GroupId))
      .column(qcol(g, &records::GroupDB::name), name_of(Col::GroupName))
      .column(metric_of(a, Col::ProjectId), name_of(Col::ProjectId))
      .column(qcol(pr, &records::ProjectDB::name), name_of(Col::ProjectName));
  for (Col column : {Col::Status, Col::FnRuns, Col::Transactions, Col::TableVersionsOut, Col::RowCountOut,
                     Col::DataBytesOut, Col::TableVersionsIn, Col::RowCountIn, Col::DataBytesIn})
    nodes.column(metric_of(a, column), name_of(column));
  nodes.column(cast(Sql::value(std::int32_t{0}), "BIGINT"), name_of(Col::LogicalTablesOut));
  nodes.from(inner, a);
  if (!q.by_group)
    nodes.join(JoinKind::Left, relation_name<records::CollectionDB>(), c,
               eq(qcol(c, &records::CollectionDB::id), metric_of(a, Col::CollectionId)));
  nodes.join(JoinKind::Left, relation_name<records::GroupDB>(), g,
             all_of({eq(qcol(g, &records::GroupDB::id), metric_of(a, Col::GroupId)),
                     eq(Sql::column(g, "project_id"), metric_of(a, Col::ProjectId))}));
  nodes.join(JoinKind::Left, relation_name<records::ProjectDB>(), pr,
             eq(qcol(pr, &records::ProjectDB::id), metric_of(a, Col::ProjectId)));
  nodes.order_by(metric_of(a, Col::Bucket), Direction::Desc);
  return nodes;
}

// A node's columns: its bucket and keys (its collection unless by group), its runs and transactions,
// and the totals of its runs' outputs and inputs, summed from the sets named `outs` and `ins`.
void node_columns(Select& s, const FlowQuery& q, Sql bucket, std::string_view ins, std::string_view outs) {
  s.column(std::move(bucket), name_of(Col::Bucket));
  if (!q.by_group)
    s.column(own(&RunNames::collection_id), name_of(Col::CollectionId));
  s.column(own(&RunNames::group_id), name_of(Col::GroupId))
      .column(own(&RunNames::project_id), name_of(Col::ProjectId))
      .column(own(&RunNames::status), name_of(Col::Status))
      .column(count_of(one()), name_of(Col::FnRuns))
      .column(count_distinct(own(&RunNames::transaction_id)), name_of(Col::Transactions))
      .column(sum_of(metric_of(outs, Col::TablesOut)), name_of(Col::TableVersionsOut))
      .column(sum_of(metric_of(outs, Col::RowsOut)), name_of(Col::RowCountOut))
      .column(sum_of(metric_of(outs, Col::BytesOut)), name_of(Col::DataBytesOut))
      .column(sum_of(metric_of(ins, Col::TablesIn)), name_of(Col::TableVersionsIn))
      .column(sum_of(metric_of(ins, Col::RowsIn)), name_of(Col::RowCountIn))
      .column(sum_of(metric_of(ins, Col::BytesIn)), name_of(Col::DataBytesIn));
}

Select per_run_node_statement(const FlowQuery& q, const objects::SqlDateTime& start, const objects::SqlDateTime& end,
                              const Filters& filters, const std::vector<SqlValue>& statuses) {
  const std::string_view ins = alias(ids::MetricsAliases::Ins), outs = alias(ids::MetricsAliases::Outs);
  Select inner = per_run_base(start, end);
  node_columns(inner, q, bucket_column(q.granularity), ins, outs);
  inner.join(JoinKind::LeftLateral, run_inputs_totals(), ins, on_true());
  inner.join(JoinKind::LeftLateral, run_outputs_totals(), outs, on_true());
  if (!statuses.empty())
    inner.where(in_list(own(&RunNames::status), statuses));
  add_side_filters(inner, filters, own(&RunNames::collection_id), own(&RunNames::group_id));
  inner.group_by(bucket_column(q.granularity));
  if (!q.by_group)
    inner.group_by(own(&RunNames::collection_id));
  inner.group_by(own(&RunNames::group_id)).group_by(own(&RunNames::project_id)).group_by(own(&RunNames::status));

  return named_nodes(q, inner);
}

// The edges folded from the flow rows, unordered; the flow is a statement or the name of a set.
template <class Flow> Select edge_rows(const FlowQuery& q, const Flow& flow) {
  const std::string_view e = alias(ids::MetricsAliases::E), a = alias(ids::MetricsAliases::A),
                         src = alias(ids::MetricsAliases::SrcC), tgt = alias(ids::MetricsAliases::TgtC),
                         proj = alias(ids::MetricsAliases::Proj);
  // The endpoints are groups or collections.
  const objects::CatalogColumn names_id =
      q.by_group ? objects::CatalogColumn(&records::GroupDB::id) : objects::CatalogColumn(&records::CollectionDB::id);
  const objects::CatalogColumn names_name = q.by_group ? objects::CatalogColumn(&records::GroupDB::name)
                                                       : objects::CatalogColumn(&records::CollectionDB::name);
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
      .column(qcol(src, names_name), name_of(Col::SourceName))
      .column(metric_of(a, Col::TargetKind), name_of(Col::TargetKind))
      .column(metric_of(a, Col::Target), name_of(Col::Target))
      .column(qcol(tgt, names_name), name_of(Col::TargetName))
      .column(metric_of(a, Col::Status), name_of(Col::Status))
      .column(metric_of(a, Col::ProjectId), name_of(Col::ProjectId))
      .column(qcol(proj, &records::ProjectDB::name), name_of(Col::ProjectName))
      .column(metric_of(a, Col::FnRuns), name_of(Col::FnRuns))
      .column(metric_of(a, Col::Tables), name_of(Col::Tables))
      .column(cast(Sql::value(std::int32_t{0}), "BIGINT"), name_of(Col::LogicalTables))
      .column(metric_of(a, Col::RowCount), name_of(Col::RowCount))
      .column(metric_of(a, Col::DataBytes), name_of(Col::DataBytes))
      .from(inner, a);
  const std::string_view names =
      q.by_group ? relation_name<records::GroupDB>() : relation_name<records::CollectionDB>();
  auto endpoint = [&](std::string_view table, Col side, Col project) {
    Sql on = eq(qcol(table, names_id), metric_of(a, side));
    if (q.by_group)
      on = all_of({std::move(on), eq(Sql::column(table, "project_id"), metric_of(a, project))});
    edges.join(JoinKind::Left, names, table, std::move(on));
  };
  endpoint(src, Col::Source, Col::SourceProjectId);
  endpoint(tgt, Col::Target, Col::ProjectId);
  edges.join(JoinKind::Left, relation_name<records::ProjectDB>(), proj,
             eq(qcol(proj, &records::ProjectDB::id), metric_of(a, Col::ProjectId)));
  return edges;
}

// Newest bucket first, then by source, target and status.
void order_edges(Select& s, std::string_view set) {
  s.order_by(metric_of(set, Col::Bucket), Direction::Desc)
      .order_by(metric_of(set, Col::Source), Direction::Asc, Nulls::Last)
      .order_by(metric_of(set, Col::Target), Direction::Asc, Nulls::Last)
      .order_by(metric_of(set, Col::Status), Direction::Asc);
}

Select edge_statement(const FlowQuery& q, const Select& flow) {
  Select edges = edge_rows(q, flow);
  order_edges(edges, alias(ids::MetricsAliases::A));
  return edges;
}

// The output tables of the window's runs; per run, each run's versions looked up for it.
Select per_run_node_table_statement(const FlowQuery& q, const objects::SqlDateTime& start,
                                    const objects::SqlDateTime& end, const Filters& filters,
                                    const std::vector<SqlValue>& statuses) {
  Select s = per_run_base(start, end);
  s.distinct()
      .column(bucket_column(q.granularity), name_of(Col::Bucket))
      .column(own(&RunNames::project_id), name_of(Col::ProjectId))
      .column(q.by_group ? null_text() : own(&RunNames::collection_id), name_of(Col::CollectionId))
      .column(own(&RunNames::group_id), name_of(Col::GroupId))
      .column(own(&RunNames::status), name_of(Col::Status))
      .column(own(&VersionNames::table_id), name_of(Col::TableId));
  join_output_versions(s);
  add_public_version_conditions(s);
  if (!statuses.empty())
    s.where(in_list(own(&RunNames::status), statuses));
  add_side_filters(s, filters, own(&RunNames::collection_id), own(&RunNames::group_id));
  return s;
}

template <class Flow> Select edge_table_statement(const Flow& flow) {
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

Result<MetricsStatements> metrics_statements_over(const FlowQuery& q, const Select& flow) {
  const objects::SqlDateTime start = QX_TRY(window_bound(q.window_start_ms));
  const objects::SqlDateTime end = QX_TRY(window_bound(q.window_end_ms));
  const Filters filters{id_texts(q.collections), id_texts(q.excluded_collections), id_texts(q.groups),
                        id_texts(q.excluded_groups)};
  const std::vector<SqlValue> statuses = status_codes(q.statuses);
  MetricsStatements out{per_run_node_statement(q, start, end, filters, statuses), edge_statement(q, flow),
                        per_run_node_table_statement(q, start, end, filters, statuses), edge_table_statement(flow)};
  return out;
}
} // namespace qx::queries::reference
