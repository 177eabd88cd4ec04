#include "qx/queries/metrics_query.hpp"

#include <algorithm>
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

namespace qx::queries {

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
// A total as the answer carries it: a bigint, 0 for none.
Sql sum_of_total(Sql expr) { return call("COALESCE", {cast(std::move(expr), "BIGINT"), zero()}); }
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
  case 0: return qcol(&Pfr::ended_on_hour_ms);
  case 1: return qcol(&Pfr::ended_on_day_ms);
  case 2: return qcol(&Pfr::ended_on_week_ms);
  default: return qcol(&Pfr::ended_on_month_ms);
  }
}

Sql sum_of(Sql expr) { return sum_of_total(call("SUM", {std::move(expr)})); }
Sql count_of(Sql expr) { return call("COUNT", {std::move(expr)}); }
Sql kind_value(FlowNodeKind kind) { return text_value(flow_node_kind_text(kind)); }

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
// one by one: FROM and WHERE of a narrow window's statement, without columns.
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
Select ended_run_base(const objects::SqlDateTime& start, const objects::SqlDateTime& end) {
  Select s;
  s.from(relation_name<Pfr>())
      .join(JoinKind::Inner, pointers_current, relation_name<RunPointers>(),
            all_of({eq(own(&RunPointers::physical_function_run_id), qcol(&Pfr::id)),
                    eq(own(&RunPointers::status), text_value(objects::code(objects::LogicalPointerStatus::Bound)))}))
      .join(JoinKind::Inner, relation_name<Runs>(), relation_name<RunNames>(),
            eq(own(&RunNames::id), own(&RunPointers::logical_function_run_id)));
  add_ended_run_conditions(s, start, end);
  return s;
}

// The inputs a run read, its input versions and its output versions, joined as sets.
void read_inputs(Select& s) {
  s.join(JoinKind::Inner, relation_name<Inputs>(), eq(qcol(&Inputs::logical_function_run_id), own(&RunNames::id)));
}
void read_input_versions(Select& s) {
  s.join(JoinKind::Inner, relation_name<VersionNames>(),
         eq(own(&VersionNames::id), qcol(&Inputs::requirement_logical_table_data_version_id)));
}
void read_output_versions(Select& s) {
  s.join(JoinKind::Inner, relation_name<VersionNames>(),
         eq(own(&VersionNames::producer_logical_function_run_id), own(&RunNames::id)));
}

// Public versions only: at a parameter position, not private.
void add_public_version_conditions(Select& s) {
  s.where(ge(own(&VersionNames::function_param_pos), zero()));
  s.where(eq(own(&VersionNames::private_), Sql::value(false)));
}

Sql count_distinct(Sql expr) { return Sql("COUNT(DISTINCT ") + expr + Sql(")"); }
// A text compared byte by byte: the sorts and hashes of the groups and distinct counts of a window's
// rows then skip the collation's rules, which took most of their time. The identifiers and codes
// compared are equal under the one exactly when under the other, so the groups are the same.
Sql bytewise(Sql expr) { return expr + Sql(" COLLATE \"C\""); }
Sql metric_of(std::string_view alias, Col column) { return Sql::column(alias, name_of(column)); }
std::string_view alias(ids::MetricsAliases a) { return ids::text(a); }

// The flow rows of the edge statements, computed from one pass over the window's runs: the ended runs
// first, then each run's public outputs and its counted inputs once, and the four branches as filters
// over those two sets, which no branch reads again. Every test of another relation is a condition;
// joined as sets, every join is a plain one, so that the planner may hash each of them.
constexpr std::string_view ended_runs = "ended_runs", run_outputs = "run_outputs", run_inputs = "run_inputs";
constexpr std::string_view v_id = "v_id", v_table_id = "v_table_id", v_project_id = "v_project_id",
                           v_collection_id = "v_collection_id", v_group_id = "v_group_id", v_row_count = "v_row_count",
                           v_data_bytes = "v_data_bytes", v_has_data = "v_has_data";

// A run of the window with its bucket, the columns named as the run sub-query's.
Select ended_runs_part(const FlowQuery& q, const objects::SqlDateTime& start, const objects::SqlDateTime& end,
                       const std::vector<SqlValue>& statuses, MetricsJoins joins) {
  Select s = joins == MetricsJoins::PerRun ? per_run_base(start, end) : ended_run_base(start, end);
  s.column(bucket_column(q.granularity), name_of(Col::Bucket));
  for (objects::CatalogColumn c : std::initializer_list<objects::CatalogColumn>{
           &RunNames::id, &RunNames::collection_id, &RunNames::group_id, &RunNames::project_id, &RunNames::status,
           &RunNames::transaction_id})
    s.column(own(c), name_of(c));
  if (!statuses.empty())
    s.where(in_list(own(&RunNames::status), statuses));
  return s;
}

// The run's columns and the joined version's, as the sets carry them.
void run_and_version_columns(Select& s) {
  s.column(Sql::column(relation_name<RunNames>(), name_of(Col::Bucket)), name_of(Col::Bucket));
  for (objects::CatalogColumn c : std::initializer_list<objects::CatalogColumn>{
           &RunNames::id, &RunNames::collection_id, &RunNames::group_id, &RunNames::project_id, &RunNames::status})
    s.column(own(c), name_of(c));
  s.column(own(&VersionNames::id), v_id)
      .column(own(&VersionNames::table_id), v_table_id)
      .column(own(&VersionNames::project_id), v_project_id)
      .column(own(&VersionNames::collection_id), v_collection_id)
      .column(own(&VersionNames::group_id), v_group_id)
      .column(own(&VersionNames::row_count), v_row_count)
      .column(own(&VersionNames::data_bytes), v_data_bytes)
      .column(own(&VersionNames::has_data), v_has_data);
}

// SELECT 1 FROM the relation WHERE every condition holds: what EXISTS asks of a row.
Select probe(std::string_view relation, std::initializer_list<Sql> conditions) {
  Select s;
  s.column(one()).from(relation);
  for (const Sql& condition : conditions)
    s.where(condition);
  return s;
}

// Each public output of a window's run.
Select run_outputs_part(MetricsJoins joins) {
  Select s;
  run_and_version_columns(s);
  s.from(ended_runs, relation_name<RunNames>());
  if (joins == MetricsJoins::PerRun)
    join_output_versions(s);
  else
    read_output_versions(s);
  add_public_version_conditions(s);
  return s;
}

// Each counted input of a window's run with its version (of an active collection and project,
// public).
Select run_inputs_part(MetricsJoins joins) {
  Select s;
  run_and_version_columns(s);
  s.from(ended_runs, relation_name<RunNames>());
  if (joins == MetricsJoins::PerRun) {
    join_inputs(s);
    join_input_versions(s);
  } else {
    read_inputs(s);
    read_input_versions(s);
  }
  add_input_conditions(s);
  add_version_dimension_checks(s);
  add_public_version_conditions(s);
  return s;
}

// The four branches of the flow over the sets of the window's runs, outputs and inputs: edges between
// dimension values, runs fed from outside, runs flowing out of the platform, outputs no run reads. No
// two branches share a pair of source and target kinds, so an edge, and a table of an edge, lies in
// one branch only.
std::array<Select, 4> flow_branch_list(const FlowQuery& q, const Filters& filters) {
  auto c = [](std::string_view set, std::string_view column) { return Sql::column(set, column); };
  auto r = [&](std::string_view set, objects::CatalogColumn column) { return c(set, name_of(column)); };
  auto branch = [&](std::string_view set, bool distinct, FlowNodeKind source_kind, std::optional<Sql> source,
                    FlowNodeKind target_kind, std::optional<Sql> target, std::optional<Sql> source_project) {
    Select s;
    if (distinct)
      s.distinct();
    s.column(c(set, name_of(Col::Bucket)), name_of(Col::Bucket))
        .column(kind_value(source_kind), name_of(Col::SourceKind))
        .column(source ? *source : null_text(), name_of(Col::Source))
        .column(kind_value(target_kind), name_of(Col::TargetKind))
        .column(target ? *target : null_text(), name_of(Col::Target))
        .column(r(set, &RunNames::status), name_of(Col::Status))
        .column(r(set, &RunNames::id), name_of(Col::LfrId))
        .column(c(set, v_id), name_of(Col::SourceLtdvId))
        .column(c(set, v_table_id), name_of(Col::TableId))
        .column(c(set, v_row_count), name_of(Col::SourceRowCount))
        .column(c(set, v_data_bytes), name_of(Col::SourceDataBytes))
        .column(r(set, &RunNames::project_id), name_of(Col::ProjectId))
        .column(source_project ? *source_project : null_text(), name_of(Col::SourceProjectId))
        .from(set);
    return s;
  };
  auto run_dim = [&](std::string_view set) {
    return q.by_group ? r(set, &RunNames::group_id) : r(set, &RunNames::collection_id);
  };
  auto version_dim = [&](std::string_view set) { return q.by_group ? c(set, v_group_id) : c(set, v_collection_id); };

  // Edges between dimension values; an included list matches either side, an excluded one removes
  // a row when either side lies in it.
  Select edges = branch(run_inputs, true, FlowNodeKind::Dim, version_dim(run_inputs), FlowNodeKind::Dim,
                        run_dim(run_inputs), c(run_inputs, v_project_id));
  auto both = [&](const std::vector<SqlValue>& included, const std::vector<SqlValue>& excluded, Sql t, Sql run) {
    if (!included.empty())
      edges.where(any_of({in_list(t, included), in_list(run, included)}));
    if (!excluded.empty()) {
      edges.where(not_in_list(t, excluded));
      edges.where(not_in_list(run, excluded));
    }
  };
  both(filters.collections, filters.excluded_collections, c(run_inputs, v_collection_id),
       r(run_inputs, &RunNames::collection_id));
  both(filters.groups, filters.excluded_groups, c(run_inputs, v_group_id), r(run_inputs, &RunNames::group_id));

  // Runs without counted inputs, fed from outside.
  Select sources =
      branch(run_outputs, false, FlowNodeKind::ExternalSource, {}, FlowNodeKind::Dim, run_dim(run_outputs), {});
  sources.where(not_exists(
      probe(relation_name<Inputs>(), {eq(qcol(&Inputs::logical_function_run_id), r(run_outputs, &RunNames::id)),
                                      is_not_null(qcol(&Inputs::requirement_logical_table_data_version_id)),
                                      ge(qcol(&Inputs::requirement_dependency_pos), zero())})));
  add_side_filters(sources, filters, r(run_outputs, &RunNames::collection_id), r(run_outputs, &RunNames::group_id));

  // Runs without public outputs, flowing out of the platform.
  Select destinations = branch(run_inputs, true, FlowNodeKind::Dim, run_dim(run_inputs),
                               FlowNodeKind::ExternalDestination, {}, r(run_inputs, &RunNames::project_id));
  destinations.where(
      not_exists(probe(relation_name<Ltdv>(),
                       {eq(qcol(&Ltdv::producer_logical_function_run_id), r(run_inputs, &RunNames::id)),
                        ge(qcol(&Ltdv::function_param_pos), zero()), eq(qcol(&Ltdv::private_), Sql::value(false))})));
  add_side_filters(destinations, filters, r(run_inputs, &RunNames::collection_id), r(run_inputs, &RunNames::group_id));

  // Outputs that no run reads.
  Select unused = branch(run_outputs, false, FlowNodeKind::Dim, version_dim(run_outputs), FlowNodeKind::Unused, {},
                         c(run_outputs, v_project_id));
  unused.where(not_exists(probe(relation_name<Inputs>(),
                                {eq(qcol(&Inputs::requirement_logical_table_data_version_id), c(run_outputs, v_id)),
                                 ge(qcol(&Inputs::requirement_dependency_pos), zero())})));
  add_side_filters(unused, filters, c(run_outputs, v_collection_id), c(run_outputs, v_group_id));

  return {std::move(edges), std::move(sources), std::move(destinations), std::move(unused)};
}

// The window's runs, their public outputs and their counted inputs, as the sets the statements over a
// window read.
void with_window_sets(Select& s, const FlowQuery& q, const objects::SqlDateTime& start, const objects::SqlDateTime& end,
                      const std::vector<SqlValue>& statuses, MetricsJoins joins) {
  s.with(ended_runs, ended_runs_part(q, start, end, statuses, joins))
      .with(run_outputs, run_outputs_part(joins))
      .with(run_inputs, run_inputs_part(joins));
}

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

// The window's nodes from its sets, each set added up per node on its own: the runs and their
// transactions, what the runs wrote (public output versions with data) and what they read (each
// run's distinct input versions, with the rows and bytes of every input), the last two joined to the
// first by the node's keys. Summed per node straight away, no total per run is joined back to its run.
Select window_nodes(const FlowQuery& q, const Filters& filters) {
  const std::string_view ins = alias(ids::MetricsAliases::Ins), outs = alias(ids::MetricsAliases::Outs);
  const std::string_view runs = relation_name<RunNames>();
  auto c = [](std::string_view set, std::string_view column) { return Sql::column(set, column); };
  auto r = [&](std::string_view set, objects::CatalogColumn column) { return c(set, name_of(column)); };
  // The node's keys, as the sets name them and as the node does: its bucket, its collection unless by
  // group, its group, project and status.
  struct Key {
    std::string_view set, node;
    bool nullable = false; // the bucket, the one key that is no text
  };
  std::vector<Key> keys{{name_of(Col::Bucket), name_of(Col::Bucket), true}};
  if (!q.by_group)
    keys.push_back({name_of(&RunNames::collection_id), name_of(Col::CollectionId)});
  keys.push_back({name_of(&RunNames::group_id), name_of(Col::GroupId)});
  keys.push_back({name_of(&RunNames::project_id), name_of(Col::ProjectId)});
  keys.push_back({name_of(&RunNames::status), name_of(Col::Status)});
  auto per_node = [&](std::string_view set) {
    Select s;
    for (const Key& key : keys) {
      const Sql value = key.nullable ? c(set, key.set) : bytewise(c(set, key.set));
      s.column(value, key.node).group_by(value);
    }
    s.from(set);
    add_side_filters(s, filters, r(set, &RunNames::collection_id), r(set, &RunNames::group_id));
    return s;
  };

  Select ran = per_node(ended_runs);
  ran.column(count_of(one()), name_of(Col::FnRuns))
      .column(count_distinct(bytewise(r(ended_runs, &RunNames::transaction_id))), name_of(Col::Transactions));

  Select wrote = per_node(run_outputs);
  wrote.column(count_of(one()), name_of(Col::TablesOut))
      .column(call("SUM", {c(run_outputs, v_row_count)}), name_of(Col::RowsOut))
      .column(call("SUM", {c(run_outputs, v_data_bytes)}), name_of(Col::BytesOut))
      .where(eq(c(run_outputs, v_has_data), Sql::value(true)));

  // A version counts once per run that read it: the pairs of run and version are distinct.
  Select read = per_node(run_inputs);
  read.column(count_distinct(Sql("(") + r(run_inputs, &RunNames::id) + Sql(", ") + c(run_inputs, v_id) + Sql(")")),
              name_of(Col::TablesIn))
      .column(call("SUM", {c(run_inputs, v_row_count)}), name_of(Col::RowsIn))
      .column(call("SUM", {c(run_inputs, v_data_bytes)}), name_of(Col::BytesIn));

  // Joined by the node's keys, a NULL bucket matching a NULL bucket.
  auto same_node = [&](std::string_view other) {
    std::vector<Sql> on;
    for (const Key& key : keys)
      on.push_back(key.nullable ? c(other, key.node) + Sql(" IS NOT DISTINCT FROM ") + c(runs, key.node)
                                : eq(c(other, key.node), c(runs, key.node)));
    return all_of(std::span<const Sql>(on));
  };
  Select inner;
  for (const Key& key : keys)
    inner.column(c(runs, key.node), key.node);
  inner.column(c(runs, name_of(Col::FnRuns)), name_of(Col::FnRuns))
      .column(c(runs, name_of(Col::Transactions)), name_of(Col::Transactions))
      .column(sum_of_total(metric_of(outs, Col::TablesOut)), name_of(Col::TableVersionsOut))
      .column(sum_of_total(metric_of(outs, Col::RowsOut)), name_of(Col::RowCountOut))
      .column(sum_of_total(metric_of(outs, Col::BytesOut)), name_of(Col::DataBytesOut))
      .column(sum_of_total(metric_of(ins, Col::TablesIn)), name_of(Col::TableVersionsIn))
      .column(sum_of_total(metric_of(ins, Col::RowsIn)), name_of(Col::RowCountIn))
      .column(sum_of_total(metric_of(ins, Col::BytesIn)), name_of(Col::DataBytesIn))
      .from(ran, runs)
      .join(JoinKind::Left, read, ins, same_node(ins))
      .join(JoinKind::Left, wrote, outs, same_node(outs));
  return named_nodes(q, inner);
}

// The distinct output tables of each node, from the window's outputs.
Select window_node_tables(const FlowQuery& q, const Filters& filters) {
  auto r = [](objects::CatalogColumn column) { return Sql::column(run_outputs, name_of(column)); };
  Select s;
  s.distinct()
      .column(Sql::column(run_outputs, name_of(Col::Bucket)), name_of(Col::Bucket))
      .column(bytewise(r(&RunNames::project_id)), name_of(Col::ProjectId))
      .column(q.by_group ? null_text() : bytewise(r(&RunNames::collection_id)), name_of(Col::CollectionId))
      .column(bytewise(r(&RunNames::group_id)), name_of(Col::GroupId))
      .column(bytewise(r(&RunNames::status)), name_of(Col::Status))
      .column(bytewise(Sql::column(run_outputs, v_table_id)), name_of(Col::TableId))
      .from(run_outputs);
  add_side_filters(s, filters, r(&RunNames::collection_id), r(&RunNames::group_id));
  return s;
}

// How often a branch's rows hold a version: once at most (the branches of the outputs: each row is one
// of a run's output versions, which the run alone produces, and each version's current pointer is
// one, so no version comes twice), or any number of times (the branches of the inputs: every run that
// read it).
enum class VersionRows : std::uint8_t { Once, Many };

// The edges folded from the flow rows, unordered; the flow is a statement or the name of a set. Of a
// branch that holds each version once, the edge's versions are its rows, counted without the sort a
// distinct count takes.
template <class Flow> Select edge_rows(const FlowQuery& q, const Flow& flow, VersionRows versions) {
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
  auto key_of = [&](Col key) { return key == Col::Bucket ? metric_of(e, key) : bytewise(metric_of(e, key)); };
  Select inner;
  for (Col key : keys)
    inner.column(key_of(key), name_of(key));
  inner.column(count_distinct(bytewise(metric_of(e, Col::LfrId))), name_of(Col::FnRuns))
      .column(versions == VersionRows::Once ? count_of(one())
                                            : count_distinct(bytewise(metric_of(e, Col::SourceLtdvId))),
              name_of(Col::Tables))
      .column(sum_of(metric_of(e, Col::SourceRowCount)), name_of(Col::RowCount))
      .column(sum_of(metric_of(e, Col::SourceDataBytes)), name_of(Col::DataBytes))
      .from(flow, e);
  for (Col key : keys)
    inner.group_by(key_of(key));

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
      .column(metric_of(a, Col::SourceProjectId), name_of(Col::SourceProjectId))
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

template <class Flow> Select edge_table_statement(const Flow& flow) {
  const std::string_view e = alias(ids::MetricsAliases::E);
  Select s;
  s.distinct();
  for (Col key : {Col::Bucket, Col::ProjectId, Col::SourceKind, Col::Source, Col::TargetKind, Col::Target, Col::Status,
                  Col::TableId})
    s.column(key == Col::Bucket ? metric_of(e, key) : bytewise(metric_of(e, key)), name_of(key));
  s.from(flow, e);
  return s;
}

constexpr std::string_view window_part_column = "part";

// What a window row holds of its part: the part's own columns, read from its statement `w`; the
// columns of the other parts are NULL, zero or "Dim".
Select window_part(MetricsWindowPart part, const Select& rows, std::initializer_list<Col> columns) {
  constexpr std::string_view w = "w";
  enum class Filler { Text, Count, Kind };
  struct Column {
    Col column;
    Filler filler;
  };
  static constexpr Column layout[] = {{Col::Bucket, Filler::Count},
                                      {Col::ProjectId, Filler::Text},
                                      {Col::ProjectName, Filler::Text},
                                      {Col::Status, Filler::Text},
                                      {Col::Kind, Filler::Kind},
                                      {Col::CollectionId, Filler::Text},
                                      {Col::CollectionName, Filler::Text},
                                      {Col::GroupId, Filler::Text},
                                      {Col::GroupName, Filler::Text},
                                      {Col::FnRuns, Filler::Count},
                                      {Col::Transactions, Filler::Count},
                                      {Col::TableVersionsOut, Filler::Count},
                                      {Col::LogicalTablesOut, Filler::Count},
                                      {Col::RowCountOut, Filler::Count},
                                      {Col::DataBytesOut, Filler::Count},
                                      {Col::TableVersionsIn, Filler::Count},
                                      {Col::RowCountIn, Filler::Count},
                                      {Col::DataBytesIn, Filler::Count},
                                      {Col::SourceKind, Filler::Kind},
                                      {Col::Source, Filler::Text},
                                      {Col::SourceName, Filler::Text},
                                      {Col::TargetKind, Filler::Kind},
                                      {Col::Target, Filler::Text},
                                      {Col::TargetName, Filler::Text},
                                      {Col::Tables, Filler::Count},
                                      {Col::LogicalTables, Filler::Count},
                                      {Col::RowCount, Filler::Count},
                                      {Col::DataBytes, Filler::Count},
                                      {Col::TableId, Filler::Text},
                                      {Col::SourceProjectId, Filler::Text}};
  Select s;
  s.column(cast(Sql::value(static_cast<std::int64_t>(part)), "BIGINT"), window_part_column);
  for (const Column& c : layout) {
    if (std::ranges::find(columns, c.column) != columns.end()) {
      s.column(metric_of(w, c.column), name_of(c.column));
      continue;
    }
    switch (c.filler) {
    case Filler::Text: s.column(null_text(), name_of(c.column)); break;
    case Filler::Count: s.column(cast(zero(), "BIGINT"), name_of(c.column)); break;
    case Filler::Kind: s.column(kind_value(FlowNodeKind::Dim), name_of(c.column)); break;
    }
  }
  s.from(rows, w);
  return s;
}

// Everything an answer reads of a window, from one pass over its runs: its runs, their outputs and
// inputs, each a set read once, then the nodes, the edges and the tables of each edge (from the
// flow's branches over those sets) and the tables of each node, each row marked with its part.
Select window_statement(const FlowQuery& q, const objects::SqlDateTime& start, const objects::SqlDateTime& end,
                        const Filters& filters, const std::vector<SqlValue>& statuses, MetricsJoins joins) {
  constexpr std::string_view rows = "window_rows";
  Select parts = window_part(MetricsWindowPart::Node, window_nodes(q, filters),
                             {Col::Bucket, Col::Kind, Col::CollectionId, Col::CollectionName, Col::GroupId,
                              Col::GroupName, Col::ProjectId, Col::ProjectName, Col::Status, Col::FnRuns,
                              Col::Transactions, Col::TableVersionsOut, Col::RowCountOut, Col::DataBytesOut,
                              Col::TableVersionsIn, Col::RowCountIn, Col::DataBytesIn, Col::LogicalTablesOut});
  // The edges and their tables branch by branch, each branch a set of its own that both read: the
  // flow's rows are never gathered in one set, sorted whole for the edges and again for their tables.
  static constexpr std::string_view branch_sets[] = {"flow_edges", "flow_sources", "flow_destinations", "flow_unused"};
  static constexpr VersionRows branch_versions[] = {VersionRows::Many, VersionRows::Once, VersionRows::Many,
                                                    VersionRows::Once};
  std::array<Select, 4> branches = flow_branch_list(q, filters);
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const std::string_view branch = branch_sets[i];
    parts.union_all(
        window_part(MetricsWindowPart::Edge, edge_rows(q, branch, branch_versions[i]),
                    {Col::Bucket, Col::SourceKind, Col::Source, Col::SourceName, Col::TargetKind, Col::Target,
                     Col::TargetName, Col::Status, Col::ProjectId, Col::ProjectName, Col::FnRuns, Col::Tables,
                     Col::LogicalTables, Col::RowCount, Col::DataBytes, Col::SourceProjectId}));
    parts.union_all(window_part(MetricsWindowPart::EdgeTable, edge_table_statement(branch),
                                {Col::Bucket, Col::ProjectId, Col::SourceKind, Col::Source, Col::TargetKind,
                                 Col::Target, Col::Status, Col::TableId}));
  }
  parts.union_all(
      window_part(MetricsWindowPart::NodeTable, window_node_tables(q, filters),
                  {Col::Bucket, Col::ProjectId, Col::CollectionId, Col::GroupId, Col::Status, Col::TableId}));
  Select s;
  s.from(parts, rows);
  with_window_sets(s, q, start, end, statuses, joins);
  for (std::size_t i = 0; i < branches.size(); ++i)
    s.with(branch_sets[i], branches[i]);
  return s;
}

} // namespace

Result<Select> metrics_window_statement(const FlowQuery& q, MetricsJoins joins) {
  const objects::SqlDateTime start = QX_TRY(window_bound(q.window_start_ms));
  const objects::SqlDateTime end = QX_TRY(window_bound(q.window_end_ms));
  const Filters filters{id_texts(q.collections), id_texts(q.excluded_collections), id_texts(q.groups),
                        id_texts(q.excluded_groups)};
  return window_statement(q, start, end, filters, status_codes(q.statuses), joins);
}

Result<Select> metrics_window_is_wide(const FlowQuery& q) {
  const objects::SqlDateTime start = QX_TRY(window_bound(q.window_start_ms));
  const objects::SqlDateTime end = QX_TRY(window_bound(q.window_end_ms));
  // The database's count of the attempts of every project (-1 before the table was first analysed,
  // which makes every window wide).
  Select catalog;
  catalog.column(Sql::column("pg_class", "reltuples"))
      .from("pg_class")
      .where(eq(Sql::column("pg_class", "oid"), call("to_regclass", {text_value(relation_name<Pfr>())})));
  Select s;
  s.column(
       ge(count_of(Sql("*")) + Sql(" * ") + Sql::integer(wide_window_share), call("COALESCE", {catalog.sub(), zero()})))
      .from(relation_name<Pfr>())
      .where(ge(qcol(&Pfr::ended_on), Sql::value(start)))
      .where(lt(qcol(&Pfr::ended_on), Sql::value(end)));
  return s;
}

Select inflight_statement(const InflightFilter& f) {
  using Lfr = records::LogicalFunctionRunDB;
  const std::string_view collections = relation_name<records::ActiveCollectionDB>();
  const std::string_view groups = relation_name<records::GroupDB>();
  const std::string_view projects = relation_name<records::ActiveProjectDB>();
  const objects::LogicalFunctionRunStatus in_flight[] = {
      objects::LogicalFunctionRunStatus::Scheduled, objects::LogicalFunctionRunStatus::Requested,
      objects::LogicalFunctionRunStatus::ReScheduled, objects::LogicalFunctionRunStatus::Running,
      objects::LogicalFunctionRunStatus::OnHold};
  Select s;
  s.column(qcol(&Lfr::collection_id))
      .column(qcol(collections, &records::ActiveCollectionDB::name), name_of(Col::CollectionName))
      .column(qcol(&Lfr::group_id))
      .column(qcol(groups, &records::GroupDB::name), name_of(Col::GroupName))
      .column(qcol(&Lfr::project_id))
      .column(qcol(projects, &records::ActiveProjectDB::name), name_of(Col::ProjectName))
      .column(qcol(&Lfr::status))
      .column(count_of(one()), name_of(Col::Count))
      .from(relation_name<Lfr>())
      .join(JoinKind::Inner, collections,
            eq(qcol(collections, &records::ActiveCollectionDB::id), qcol(&Lfr::collection_id)))
      .join(JoinKind::Left, groups,
            all_of({eq(qcol(groups, &records::GroupDB::id), qcol(&Lfr::group_id)),
                    eq(Sql::column(groups, "project_id"), qcol(&Lfr::project_id))}))
      .join(JoinKind::Inner, projects, eq(qcol(projects, &records::ActiveProjectDB::id), qcol(&Lfr::project_id)));
  s.where(in_list(qcol(&Lfr::status), status_codes(in_flight)));
  const Filters filters{id_texts(f.collections), id_texts(f.excluded_collections), id_texts(f.groups),
                        id_texts(f.excluded_groups)};
  add_side_filters(s, filters, qcol(&Lfr::collection_id), qcol(&Lfr::group_id));
  if (!f.statuses.empty())
    s.where(in_list(qcol(&Lfr::status), status_codes(f.statuses)));
  s.group_by(qcol(&Lfr::collection_id))
      .group_by(qcol(collections, &records::ActiveCollectionDB::name))
      .group_by(qcol(&Lfr::group_id))
      .group_by(qcol(groups, &records::GroupDB::name))
      .group_by(qcol(&Lfr::project_id))
      .group_by(qcol(projects, &records::ActiveProjectDB::name))
      .group_by(qcol(&Lfr::status));
  return s;
}

} // namespace qx::queries
