// The metrics flow query on the installed catalog: which runs count, the four kinds of edge, the
// dimension and the filters.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "../metrics_reference.hpp"
#include "qx/queries/daos/metrics.hpp"
#include "qx/queries/metrics_query.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/interleave.hpp"
#include "statement_fixture.hpp"

namespace metrics_query_test {

using namespace qx::queries;
using qx::objects::CollectionId;
using qx::objects::GroupId;
using qx::queries::testing::Rows;
using Status = qx::objects::LogicalFunctionRunStatus;

// Window: [2026-01-01, 2026-01-02).
constexpr std::int64_t window_start = 1767225600000;
constexpr std::int64_t window_end = window_start + 86400000;

class MetricsFlow : public qx::queries::testing::CatalogStatements {
protected:
  // rA in c1 reads vX of c2 and writes vA, which nobody reads (rC's read of it does not count).
  // rB in c1 reads nothing and writes vB. rC in c2 reads vB and writes only the private vC.
  // rD ended at the window end, rE's pointer is not bound, rF lies in the deleted c3.
  void seed() { sql(seed_text()); }
  std::string seed_text() const {
    return fmt::format(
        R"(
      INSERT INTO projects VALUES ('p1', 'one', '', '/p1', now(), 'u', now(), 'u', NULL);
      INSERT INTO groups VALUES ('{g1}', 'p1', 'g1', '', now(), 'u', now(), 'u', false),
                                ('{g3}', 'p1', 'g3', '', now(), 'u', now(), 'u', false);
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type, name_when_deleted)
        VALUES ('{c1}', 'p1', 'c1', '', now(), 'u', now(), 'u', '{g1}', 'T', NULL),
               ('{c2}', 'p1', 'c2', '', now(), 'u', now(), 'u', '{g3}', 'T', NULL),
               ('{c3}', 'p1', 'c3', '', now(), 'u', now(), 'u', '{g1}', 'T', 'gone');
      INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                             stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                             status)
        VALUES ('fv1', 'p1', '{c1}', 'f', '', 'P', '{{}}', 'f1', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A');
      INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id)
        VALUES ('e1', 'p1', '{c1}', 'fv1', now(), '00000000000000000000000004');
      INSERT INTO transactions VALUES ('t1', 'p1', '{c1}', 'e1', 'F', 'k', now(), 'u', '{g1}');
      INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                         trigger, triggered_on, triggered_by_id, status, group_id)
        VALUES ('rA', 'p1', '{c1}', 'e1', 't1', 'fA', 'M', now(), 'u', 'C', '{g1}'),
               ('rB', 'p1', '{c1}', 'e1', 't1', 'fB', 'M', now(), 'u', 'D', '{g1}'),
               ('rC', 'p1', '{c2}', 'e1', 't1', 'fC', 'M', now(), 'u', 'C', '{g3}'),
               ('rD', 'p1', '{c1}', 'e1', 't1', 'fD', 'M', now(), 'u', 'C', '{g1}'),
               ('rE', 'p1', '{c1}', 'e1', 't1', 'fE', 'M', now(), 'u', 'C', '{g1}'),
               ('rF', 'p1', '{c3}', 'e1', 't1', 'fF', 'M', now(), 'u', 'C', '{g1}');
      INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                          transaction_id, triggered_on, triggered_by_id, trigger, status, started_on,
                                          ended_on, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
                                          ended_on_month_ms)
        SELECT 'p' || r, 'p1', '{c1}', 'fv1', 'e1', 't1', now(), 'u', 'M', 'D', e, e, 1, 2, 3, 4
          FROM (VALUES ('rA', '2026-01-01 00:00:00+00'::timestamptz), ('rB', '2026-01-01 12:00:00+00'),
                       ('rC', '2026-01-01 23:59:59.999+00'), ('rD', '2026-01-02 00:00:00+00'),
                       ('rE', '2026-01-01 12:00:00+00'), ('rF', '2026-01-01 12:00:00+00')) AS x(r, e);
      INSERT INTO logical_function_run_pointers
        SELECT 'q' || r, 'p1', r, CASE WHEN r = 'rE' THEN 'P' ELSE 'B' END, 'p' || r, now(), 'u', 'TC'
          FROM (VALUES ('rA'), ('rB'), ('rC'), ('rD'), ('rE'), ('rF')) AS x(r);
      INSERT INTO logical_table_data_versions VALUES
        ('vX', 'p1', '{c2}', 'e1', 't1', 'k', NULL, 0, false, now(), 'u', '{g3}'),
        ('vA', 'p1', '{c1}', 'e1', 't1', 'k', 'rA', 0, false, now(), 'u', '{g1}'),
        ('vB', 'p1', '{c1}', 'e1', 't1', 'k', 'rB', 0, false, now(), 'u', '{g1}'),
        ('vC', 'p1', '{c2}', 'e1', 't1', 'k', 'rC', 0, true, now(), 'u', '{g3}'),
        ('vD', 'p1', '{c1}', 'e1', 't1', 'k', 'rD', 0, false, now(), 'u', '{g1}'),
        ('vE', 'p1', '{c1}', 'e1', 't1', 'k', 'rE', 0, false, now(), 'u', '{g1}'),
        ('vF', 'p1', '{c3}', 'e1', 't1', 'k', 'rF', 0, false, now(), 'u', '{g1}');
      INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id,
                                               logical_function_run_id, requirement_logical_table_data_version_id,
                                               requirement_input_idx, requirement_dependency_pos,
                                               requirement_version_pos)
        VALUES ('iA', 'p1', '{c1}', 'e1', 't1', 'rA', 'vX', 0, 0, 0),
               ('iC', 'p1', '{c2}', 'e1', 't1', 'rC', 'vB', 0, 0, 0),
               ('iC2', 'p1', '{c2}', 'e1', 't1', 'rC', 'vA', 1, -1, 0),
               ('iC3', 'p1', '{c2}', 'e1', 't1', 'rC', NULL, 2, 1, 0);
    )",
        fmt::arg("c1", c1.to_text()), fmt::arg("c2", c2.to_text()), fmt::arg("c3", c3.to_text()),
        fmt::arg("g1", g1.to_text()), fmt::arg("g3", g3.to_text()));
  }

  // source_kind, source, target_kind, target, lfr_id, source_ltdv_id, source_project_id, ordered.
  Rows flow(const FlowQuery& q) {
    qx::Result<Select> built = reference::metrics_flow_query(q);
    if (!built)
      throw std::runtime_error(built.error().message());
    Select s;
    for (auto c : {ids::MetricsColumns::SourceKind, ids::MetricsColumns::Source, ids::MetricsColumns::TargetKind,
                   ids::MetricsColumns::Target, ids::MetricsColumns::LfrId, ids::MetricsColumns::SourceLtdvId,
                   ids::MetricsColumns::SourceProjectId})
      s.column(col(c));
    s.from(*built, "f");
    for (auto c : {ids::MetricsColumns::SourceKind, ids::MetricsColumns::TargetKind, ids::MetricsColumns::LfrId,
                   ids::MetricsColumns::SourceLtdvId})
      s.order_by(col(c));
    return rows(s.statement());
  }

  FlowQuery window() const {
    FlowQuery q;
    q.window_start_ms = window_start;
    q.window_end_ms = window_end;
    q.granularity = 1;
    return q;
  }

  std::string n(const auto& id) const { return id.to_text(); }

  // The seed with the project and the table under ids the server's rows decode, and the attempts' buckets as
  // the catalog writes them (the seed's are placeholders).
  void seed_as_the_server_reads_it() {
    std::string text = seed_text();
    for (const auto& [placeholder, id] : {std::pair<std::string, std::string>{"'p1'", "'" + project + "'"},
                                          std::pair<std::string, std::string>{"'k'", "'" + table + "'"}})
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + id.size()))
        text.replace(at, placeholder.size(), id);
    sql(text);
    set_buckets_as_the_catalog_writes_them();
  }
  void set_buckets_as_the_catalog_writes_them() {
    sql("UPDATE physical_function_runs SET ended_on_hour_ms = extract(epoch FROM date_trunc('hour', ended_on)) * "
        "1000, ended_on_day_ms = extract(epoch FROM date_trunc('day', ended_on)) * 1000, ended_on_week_ms = "
        "extract(epoch FROM date_trunc('week', ended_on)) * 1000, ended_on_month_ms = extract(epoch FROM "
        "date_trunc('month', ended_on)) * 1000");
  }

  // Every answer and row kept, each as its text, sorted.
  Rows kept() const {
    Rows out = rows({"SELECT 'answer', a::text FROM metrics_bucket_answers AS a UNION ALL SELECT 'row', r::text FROM "
                     "metrics_bucket_rows AS r",
                     {}});
    std::ranges::sort(out);
    return out;
  }

  // The flows the keeper keeps, and the scopes: every project's, and the project's.
  struct KeptFlow {
    std::uint8_t granularity;
    qx::objects::BucketUnit unit;
    bool by_group;
  };
  static constexpr KeptFlow kept_flows[] = {
      {1, qx::objects::BucketUnit::Day, false},   {1, qx::objects::BucketUnit::Day, true},
      {2, qx::objects::BucketUnit::Week, false},  {2, qx::objects::BucketUnit::Week, true},
      {3, qx::objects::BucketUnit::Month, false}, {3, qx::objects::BucketUnit::Month, true}};
  std::vector<KeptScopeOf> kept_scopes() const { return {KeptScopeOf{}, KeptScopeOf{project}}; }

  // Each scope's and flow's pass of the keeper: the buckets kept and the statements that read them.
  std::vector<KeptInBackground> keep_every_flow(bool stop) {
    return qx::testing::run_async([&]() -> boost::asio::awaitable<std::vector<KeptInBackground>> {
      const auto pool = co_await catalog_.open_serving(2);
      std::vector<KeptInBackground> out;
      const std::vector<KeptScopeOf> scopes = kept_scopes();
      for (const KeptScopeOf& scope : scopes)
        for (const KeptFlow& f : kept_flows) {
          std::function<bool()> stopping = [stop] { return stop; };
          auto done = co_await keep_closed_buckets(*pool, scope, f.granularity, f.by_group, std::move(stopping));
          if (!done)
            throw std::runtime_error(done.error().message());
          out.push_back(*done);
        }
      co_return out;
    });
  }
  static std::vector<std::size_t> buckets_of(const std::vector<KeptInBackground>& passes) {
    std::vector<std::size_t> out;
    for (const KeptInBackground& p : passes)
      out.push_back(p.buckets);
    return out;
  }

  // A request over every bucket from the first attempt's (rA's) to now, in each scope, keeping what it reads.
  void request_every_flow(std::optional<std::vector<KeptScopeOf>> only = std::nullopt) {
    qx::testing::run_async([&]() -> boost::asio::awaitable<bool> {
      const auto pool = co_await catalog_.open_serving(2);
      const std::vector<KeptScopeOf> scopes = only.value_or(kept_scopes());
      for (const KeptScopeOf& scope : scopes)
        for (const KeptFlow& f : kept_flows) {
          auto tx = co_await qx::database::begin_scoped(*pool, false, scope.project ? &*scope.project : nullptr);
          if (!tx)
            throw std::runtime_error(tx.error().error.message());
          CatalogConnection db(std::move(*tx));
          FlowQuery q;
          q.window_start_ms = *qx::objects::bucket_floor(f.unit, window_start);
          q.window_end_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
          q.by_group = f.by_group;
          q.granularity = f.granularity;
          auto parts = co_await metrics_window_parts(db, q, pool.get());
          if (!parts)
            throw std::runtime_error(parts.error().message());
        }
      co_return true;
    });
  }

  // What is kept now, which requests that read every bucket anew keep again, row for row.
  Rows kept_as_requests_keep_it() {
    const Rows now = kept();
    sql("TRUNCATE metrics_bucket_rows, metrics_bucket_answers");
    request_every_flow();
    EXPECT_EQ(kept(), now);
    return now;
  }

  // The keeper's count of the deletions noted, on the given pool, or on a pool of its own.
  static boost::asio::awaitable<CountedDeletions> count_on(std::shared_ptr<qx::database::ServingPool> pool) {
    std::function<bool()> never = [] { return false; };
    auto counted = co_await count_deletions(*pool, std::move(never));
    if (!counted)
      throw std::runtime_error(counted.error().message());
    co_return *counted;
  }
  CountedDeletions count_noted_deletions() {
    return qx::testing::run_async([&]() -> boost::asio::awaitable<CountedDeletions> {
      co_return co_await count_on(co_await catalog_.open_serving(2));
    });
  }

  const CollectionId c1 = CollectionId::new_id(), c2 = CollectionId::new_id(), c3 = CollectionId::new_id();
  const std::string project = qx::objects::ProjectId::new_id().to_text(),
                    table = qx::objects::TableId::new_id().to_text();
  const GroupId g1 = GroupId::new_id(), g3 = GroupId::new_id();
};

TEST_F(MetricsFlow, EveryKindOfEdgeOfTheRunsThatCount) {
  seed();
  EXPECT_EQ(flow(window()), (Rows{
                                {"Dim", n(c2), "Dim", n(c1), "rA", "vX", "p1"},
                                {"Dim", n(c1), "Dim", n(c2), "rC", "vB", "p1"},
                                {"Dim", n(c2), "ExternalDestination", "<null>", "rC", "vB", "p1"},
                                {"Dim", n(c1), "Unused", "<null>", "rA", "vA", "p1"},
                                {"ExternalSource", "<null>", "Dim", n(c1), "rB", "vB", "<null>"},
                            }));
}

TEST_F(MetricsFlow, GroupDimensionNamesGroups) {
  seed();
  FlowQuery q = window();
  q.by_group = true;
  Rows rows = flow(q);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Dim", n(g3), "Dim", n(g1), "rA", "vX", "p1"}));
  EXPECT_EQ(rows[4], (std::vector<std::string>{"ExternalSource", "<null>", "Dim", n(g1), "rB", "vB", "<null>"}));
}

TEST_F(MetricsFlow, CollectionAndGroupFilters) {
  seed();
  struct Case {
    std::string name;
    std::vector<CollectionId> in, out;
    std::vector<GroupId> gin, gout;
    std::vector<std::string> lfr_ltdv; // lfr_id + source_ltdv_id of the rows, in order
  };
  const std::vector<Case> cases = {
      {"included collection matches either side", {c1}, {}, {}, {}, {"rAvX", "rCvB", "rAvA", "rBvB"}},
      {"excluded collection removes either side", {}, {c2}, {}, {}, {"rAvA", "rBvB"}},
      {"included group", {}, {}, {g3}, {}, {"rAvX", "rCvB", "rCvB"}},
      {"excluded group", {}, {}, {}, {g1}, {"rCvB"}},
      // the collection lists filter collections even when the dimension is the group
      {"both lists", {c1, c2}, {}, {}, {g3}, {"rAvA", "rBvB"}},
  };
  for (const Case& c : cases) {
    for (bool by_group : {false, true}) {
      FlowQuery q = window();
      q.by_group = by_group;
      q.collections = c.in;
      q.excluded_collections = c.out;
      q.groups = c.gin;
      q.excluded_groups = c.gout;
      std::vector<std::string> got;
      for (const auto& row : flow(q))
        got.push_back(row[4] + row[5]);
      EXPECT_EQ(got, c.lfr_ltdv) << c.name << (by_group ? " by group" : "");
    }
  }
}

TEST_F(MetricsFlow, RunStatusFilterAndBuckets) {
  seed();
  FlowQuery q = window();
  q.statuses = {Status::Done};
  Rows rows = flow(q);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "rB");
  const std::pair<std::uint8_t, std::string> buckets[] = {{0, "1"}, {1, "2"}, {2, "3"}, {3, "4"}, {4, "4"}, {5, "4"}};
  for (const auto& [granularity, bucket] : buckets) {
    FlowQuery g = window();
    g.granularity = granularity;
    Select s;
    s.column(col(ids::MetricsColumns::Bucket)).distinct().from(*reference::metrics_flow_query(g), "f");
    EXPECT_EQ(this->rows(s.statement()), Rows{{bucket}}) << int(granularity);
  }
}

TEST_F(MetricsFlow, AggregationStepsOverTheFlow) {
  seed();
  Select s;
  s.column(col(ids::MetricsColumns::TargetKind))
      .column(count_of(col(ids::MetricsColumns::LfrId)), "count")
      .column(sum_of(col(ids::MetricsColumns::SourceRowCount)), "row_count")
      .from(*reference::metrics_flow_query(window()), "f")
      .where(eq(col(ids::MetricsColumns::SourceKind), kind_value(FlowNodeKind::Dim)))
      .group_by(col(ids::MetricsColumns::TargetKind))
      .order_by(col(ids::MetricsColumns::TargetKind));
  EXPECT_EQ(rows(s.statement()), (Rows{{"Dim", "2", "0"}, {"ExternalDestination", "1", "0"}, {"Unused", "1", "0"}}));
}

TEST_F(MetricsFlow, AWindowIsWideWhenItHoldsATenthOfTheCatalogsAttempts) {
  seed();
  sql("ANALYZE physical_function_runs");
  auto wide = [&](std::int64_t start, std::int64_t end) {
    FlowQuery q = window();
    q.window_start_ms = start;
    q.window_end_ms = end;
    const qx::Result<Select> s = metrics_window_is_wide(q);
    if (!s)
      throw std::runtime_error(s.error().message());
    return rows(s->statement());
  };
  // Five of the six attempts end in the day, none a year before it.
  EXPECT_EQ(wide(window_start, window_end), Rows{{"t"}});
  EXPECT_EQ(wide(window_start - 365LL * 86400000, window_end - 365LL * 86400000), Rows{{"f"}});
}

TEST(MetricsFlowBounds, WindowBoundsOutsideTheCarriedYearsAreRefused) {
  FlowQuery q;
  q.window_end_ms = std::numeric_limits<std::int64_t>::max();
  qx::Result<Select> s = reference::metrics_flow_query(q);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "SqlError::5002");
  q.window_end_ms = 0;
  q.window_start_ms = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(reference::metrics_flow_query(q).has_value());
  q.window_start_ms = -1;
  EXPECT_TRUE(reference::metrics_flow_query(q).has_value());
}

// Columns of a statement's rows read through a derived table, ordered by the given columns.
Select over(const Select& statement, std::initializer_list<ids::MetricsColumns> columns,
            std::initializer_list<ids::MetricsColumns> order) {
  Select s;
  for (auto c : columns)
    s.column(col(c));
  s.from(statement, "r");
  for (auto c : order)
    s.order_by(col(c));
  return s;
}

// The parts of the window statement, each with its reference statement's columns in their order.
using C = ids::MetricsColumns;
const std::initializer_list<C> node_columns = {
    C::Bucket,      C::Kind,         C::CollectionId,    C::CollectionName, C::GroupId,      C::GroupName,
    C::ProjectId,   C::ProjectName,  C::Status,          C::FnRuns,         C::Transactions, C::TableVersionsOut,
    C::RowCountOut, C::DataBytesOut, C::TableVersionsIn, C::RowCountIn,     C::DataBytesIn,  C::LogicalTablesOut};
const std::initializer_list<C> edge_columns = {
    C::Bucket,    C::SourceKind,  C::Source, C::SourceName, C::TargetKind,    C::Target,   C::TargetName, C::Status,
    C::ProjectId, C::ProjectName, C::FnRuns, C::Tables,     C::LogicalTables, C::RowCount, C::DataBytes};
const std::initializer_list<C> edge_table_columns = {C::Bucket,     C::ProjectId, C::SourceKind, C::Source,
                                                     C::TargetKind, C::Target,    C::Status,     C::TableId};
const std::initializer_list<C> node_table_columns = {C::Bucket,  C::ProjectId, C::CollectionId,
                                                     C::GroupId, C::Status,    C::TableId};
using Part = MetricsWindowPart;

Select part_of(const Select& window, Part part, std::initializer_list<C> columns) {
  Select s;
  for (C c : columns)
    s.column(col(c));
  s.from(window, "w").where(eq(Sql::column("w", "part"), Sql::value(static_cast<std::int64_t>(part))));
  return s;
}

struct Parts {
  Select nodes, edges, node_tables, edge_tables;
};
qx::Result<Parts> window_parts(const FlowQuery& q, MetricsJoins joins) {
  const Select window = QX_TRY(metrics_window_statement(q, joins));
  return Parts{part_of(window, Part::Node, node_columns), part_of(window, Part::Edge, edge_columns),
               part_of(window, Part::NodeTable, node_table_columns),
               part_of(window, Part::EdgeTable, edge_table_columns)};
}

TEST_F(MetricsFlow, NodesEdgesAndTheirTables) {
  seed();
  for (MetricsJoins joins : {MetricsJoins::PerRun, MetricsJoins::Sets}) {
    SCOPED_TRACE(joins == MetricsJoins::PerRun ? "run by run" : "as sets");
    auto built = window_parts(window(), joins);
    ASSERT_TRUE(built) << built.error().message();
    // rA read vX; rB read nothing; rC read vB once (its other inputs do not count). No version has data.
    EXPECT_EQ(rows(over(built->nodes,
                        {C::Bucket, C::Kind, C::CollectionName, C::GroupName, C::ProjectName, C::Status, C::FnRuns,
                         C::Transactions, C::TableVersionsIn, C::TableVersionsOut, C::LogicalTablesOut},
                        {C::CollectionName, C::Status})
                       .statement()),
              (Rows{{"2", "Dim", "c1", "g1", "one", "C", "1", "1", "1", "0", "0"},
                    {"2", "Dim", "c1", "g1", "one", "D", "1", "1", "0", "0", "0"},
                    {"2", "Dim", "c2", "g3", "one", "C", "1", "1", "1", "0", "0"}}));
    EXPECT_EQ(rows(over(built->edges,
                        {C::SourceKind, C::SourceName, C::TargetKind, C::TargetName, C::Status, C::FnRuns, C::Tables,
                         C::ProjectName},
                        {C::SourceKind, C::SourceName, C::TargetKind, C::TargetName})
                       .statement()),
              (Rows{{"Dim", "c1", "Dim", "c2", "C", "1", "1", "one"},
                    {"Dim", "c1", "Unused", "<null>", "C", "1", "1", "one"},
                    {"Dim", "c2", "Dim", "c1", "C", "1", "1", "one"},
                    {"Dim", "c2", "ExternalDestination", "<null>", "C", "1", "1", "one"},
                    {"ExternalSource", "<null>", "Dim", "c1", "D", "1", "1", "one"}}));
    // Output tables without data count; private ones do not.
    EXPECT_EQ(rows(over(built->node_tables, {C::CollectionId, C::Status, C::TableId}, {C::Status}).statement()),
              (Rows{{n(c1), "C", "k"}, {n(c1), "D", "k"}}));
    EXPECT_EQ(rows(over(built->edge_tables, {C::TableId}, {}).statement()).size(), 5u);

    FlowQuery by_group = window();
    by_group.by_group = true;
    by_group.statuses = {Status::Committed};
    auto grouped = window_parts(by_group, joins);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(rows(over(grouped->nodes, {C::CollectionId, C::GroupName, C::FnRuns}, {C::GroupName}).statement()),
              (Rows{{"<null>", "g1", "1"}, {"<null>", "g3", "1"}}));
    EXPECT_EQ(
        rows(over(grouped->edges, {C::SourceName, C::TargetName}, {C::SourceName, C::TargetName}).statement()).front(),
        (std::vector<std::string>{"g1", "g3"}));
  }
}

// The statement of an answer reads the window in one pass, its joins run by run or as sets; the rows of each
// of its parts are those of the statements over the flow query itself with the nodes read run by run, for every filter,
// dimension, status list and bucket, on a catalog with more runs: rG reads vX at two positions and vB, and writes vG
// (with data) and the private vG2; rH reads vG and fails; rI, after the window, reads vB; rJ writes vJ, which only a
// run at a negative position reads, vJ2, which none reads, and vJ3 of another collection (a run fed from outside and
// outputs nobody reads: three versions of one run, two of them in one dimension value); rK and rL, of a second
// transaction, share rA's collection and status, and rK reads vX twice and vG.
TEST_F(MetricsFlow, OnePassRowsAreTheFlowQuerys) {
  seed();
  sql(fmt::format(
      R"(
      INSERT INTO transactions VALUES ('t2', 'p1', '{c1}', 'e1', 'F', 'k2', now(), 'u', '{g1}');
      INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                         trigger, triggered_on, triggered_by_id, status, group_id)
        VALUES ('rG', 'p1', '{c2}', 'e1', 't1', 'fG', 'M', now(), 'u', 'D', '{g3}'),
               ('rH', 'p1', '{c1}', 'e1', 't1', 'fH', 'M', now(), 'u', 'F', '{g1}'),
               ('rI', 'p1', '{c1}', 'e1', 't1', 'fI', 'M', now(), 'u', 'C', '{g1}'),
               ('rJ', 'p1', '{c2}', 'e1', 't1', 'fJ', 'M', now(), 'u', 'X', '{g3}'),
               ('rK', 'p1', '{c1}', 'e1', 't2', 'fK', 'M', now(), 'u', 'C', '{g1}'),
               ('rL', 'p1', '{c1}', 'e1', 't2', 'fL', 'M', now(), 'u', 'C', '{g1}');
      INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                          transaction_id, triggered_on, triggered_by_id, trigger, status, started_on,
                                          ended_on, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
                                          ended_on_month_ms)
        SELECT 'p' || r, 'p1', '{c1}', 'fv1', 'e1', 't1', now(), 'u', 'M', 'D', e, e, h, 2, 3, 4
          FROM (VALUES ('rG', '2026-01-01 01:00:00+00'::timestamptz, 10), ('rH', '2026-01-01 02:00:00+00', 11),
                       ('rI', '2026-01-02 02:00:00+00', 12), ('rJ', '2026-01-01 03:00:00+00', 13),
                       ('rK', '2026-01-01 04:00:00+00', 1), ('rL', '2026-01-01 05:00:00+00', 1)) AS x(r, e, h);
      INSERT INTO logical_function_run_pointers
        SELECT 'q' || r, 'p1', r, 'B', 'p' || r, now(), 'u', 'TC'
          FROM (VALUES ('rG'), ('rH'), ('rI'), ('rJ'), ('rK'), ('rL')) AS x(r);
      INSERT INTO logical_table_data_versions VALUES
        ('vG', 'p1', '{c2}', 'e1', 't1', 'kg', 'rG', 0, false, now(), 'u', '{g3}'),
        ('vG2', 'p1', '{c2}', 'e1', 't1', 'kh', 'rG', 1, true, now(), 'u', '{g3}'),
        ('vJ', 'p1', '{c2}', 'e1', 't1', 'kj', 'rJ', 0, false, now(), 'u', '{g3}'),
        ('vJ2', 'p1', '{c2}', 'e1', 't1', 'kk', 'rJ', 1, false, now(), 'u', '{g3}'),
        ('vJ3', 'p1', '{c1}', 'e1', 't1', 'kl', 'rJ', 2, false, now(), 'u', '{g1}');
      INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                                function_version_id, has_data, schema_changed, column_count,
                                                row_count, data_bytes, schema_hash, execution_id, transaction_id,
                                                physical_function_run_id, function_param_pos, triggered_on, base_path)
        VALUES ('wG', 'p1', '{c2}', 'kg', 't', 'tv', 'fv1', true, false, 2, 5, 50, 'h', 'e1', 't1', 'prG', 0, now(),
                '/d'),
               ('wX', 'p1', '{c2}', 'k', 't', 'tv', 'fv1', true, false, 2, 7, 70, 'h', 'e1', 't1', 'prA', 0, now(),
                '/d');
      INSERT INTO logical_table_data_version_pointers
        VALUES ('yG', 'p1', 'vG', 'B', 'wG', now(), 'u', 'ID'), ('yX', 'p1', 'vX', 'B', 'wX', now(), 'u', 'ID');
      INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id,
                                               logical_function_run_id, requirement_logical_table_data_version_id,
                                               requirement_input_idx, requirement_dependency_pos,
                                               requirement_version_pos)
        VALUES ('iG1', 'p1', '{c2}', 'e1', 't1', 'rG', 'vX', 0, 0, 0),
               ('iG2', 'p1', '{c2}', 'e1', 't1', 'rG', 'vX', 1, 1, 0),
               ('iG3', 'p1', '{c2}', 'e1', 't1', 'rG', 'vB', 2, 2, 0),
               ('iH', 'p1', '{c1}', 'e1', 't1', 'rH', 'vG', 0, 0, 0),
               ('iI', 'p1', '{c1}', 'e1', 't1', 'rI', 'vB', 0, 0, 0),
               ('iJ', 'p1', '{c1}', 'e1', 't1', 'rH', 'vJ', 1, -1, 0),
               ('iK1', 'p1', '{c1}', 'e1', 't2', 'rK', 'vX', 0, 0, 0),
               ('iK2', 'p1', '{c1}', 'e1', 't2', 'rK', 'vX', 1, 1, 0),
               ('iK3', 'p1', '{c1}', 'e1', 't2', 'rK', 'vG', 2, 2, 0);)",
      fmt::arg("c1", c1.to_text()), fmt::arg("c2", c2.to_text()), fmt::arg("g1", g1.to_text()),
      fmt::arg("g3", g3.to_text())));
  auto sorted = [&](const Select& statement) {
    Select s;
    s.from(statement, "r");
    Rows out = rows(s.statement());
    std::ranges::sort(out);
    return out;
  };
  struct Filter {
    std::vector<CollectionId> in, out;
    std::vector<GroupId> gin, gout;
  };
  const std::vector<Filter> filters = {
      {}, {{c1}, {}, {}, {}}, {{}, {c2}, {}, {}}, {{}, {}, {g3}, {}}, {{}, {}, {}, {g1}}, {{c1, c2}, {c1}, {}, {g3}}};
  const std::vector<std::vector<Status>> statuses = {{}, {Status::Committed}, {Status::Done, Status::Failed}};
  std::size_t flow_rows = 0;
  for (const Filter& f : filters)
    for (const auto& wanted : statuses)
      for (bool by_group : {false, true})
        for (std::uint8_t granularity : {0, 3}) {
          FlowQuery q = window();
          q.by_group = by_group;
          q.granularity = granularity;
          q.collections = f.in;
          q.excluded_collections = f.out;
          q.groups = f.gin;
          q.excluded_groups = f.gout;
          q.statuses = wanted;
          const std::string name = fmt::format("filter {} statuses {} by group {} granularity {}", &f - filters.data(),
                                               wanted.size(), by_group, int(granularity));
          const qx::Result<Select> flow_query = reference::metrics_flow_query(q);
          const auto over_reference = reference::metrics_statements_over(q, *flow_query);
          ASSERT_TRUE(flow_query && over_reference) << name;
          const Rows expected = sorted(*flow_query);
          flow_rows += expected.size();
          for (MetricsJoins joins : {MetricsJoins::PerRun, MetricsJoins::Sets}) {
            const std::string form = name + (joins == MetricsJoins::PerRun ? " run by run" : " as sets");
            const auto built = window_parts(q, joins);
            ASSERT_TRUE(built) << form;
            // Every part of the window statement holds the rows of its reference statement.
            EXPECT_EQ(sorted(built->edges), sorted(over_reference->edges)) << form;
            EXPECT_EQ(sorted(built->edge_tables), sorted(over_reference->edge_tables)) << form;
            // The nodes and their tables, in either form, are those read run by run.
            EXPECT_EQ(sorted(built->nodes), sorted(over_reference->nodes)) << form;
            EXPECT_EQ(sorted(built->node_tables), sorted(over_reference->node_tables)) << form;
          }
        }
  // The catalog gives the comparison rows to compare: every branch and both dimensions answer.
  EXPECT_GT(flow_rows, 200u);
  FlowQuery all = window();
  Select kinds;
  kinds.column(col(ids::MetricsColumns::SourceKind))
      .column(col(ids::MetricsColumns::TargetKind))
      .distinct()
      .from(*reference::metrics_flow_query(all), "f")
      .order_by(col(ids::MetricsColumns::SourceKind))
      .order_by(col(ids::MetricsColumns::TargetKind));
  EXPECT_EQ(rows(kinds.statement()),
            (Rows{{"Dim", "Dim"}, {"Dim", "ExternalDestination"}, {"Dim", "Unused"}, {"ExternalSource", "Dim"}}));
}

// Every change of what a closed bucket's answer reads counts one change of that bucket in each grain, whichever
// statement makes it, in the scope of the run's project: the seeded attempts all ended in closed buckets (hour 1,
// day 2, week 3, month 4). A change of a run whose attempt ended in the current hour counts nothing; a deletion
// is noted to be counted later, a removed row counts one change of every bucket, and a rename none (a kept answer
// is given the names of the moment it is read).
TEST_F(MetricsFlow, EveryChangeOfAClosedBucketIsCounted) {
  seed();
  // A run that ended now, in buckets still open; a run in flight bound to an attempt that ended in the closed ones.
  sql(fmt::format(R"(
    INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                       trigger, triggered_on, triggered_by_id, status, group_id)
      VALUES ('rY', 'p1', '{c1}', 'e1', 't1', 'fY', 'M', now(), 'u', 'R', '{g1}');
    INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                        transaction_id, triggered_on, triggered_by_id, trigger, status, started_on)
      VALUES ('prY', 'p1', '{c1}', 'fv1', 'e1', 't1', now(), 'u', 'M', 'R', now());
    INSERT INTO logical_function_run_pointers VALUES ('qrY', 'p1', 'rY', 'B', 'prY', now(), 'u', 'TC');
    INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                       trigger, triggered_on, triggered_by_id, status, group_id)
      VALUES ('rZ', 'p1', '{c1}', 'e1', 't1', 'fZ', 'M', now(), 'u', 'S', '{g1}');
    INSERT INTO logical_function_run_pointers VALUES ('qrZ', 'p1', 'rZ', 'B', 'prB', now(), 'u', 'TC');
  )",
                  fmt::arg("c1", c1.to_text()), fmt::arg("g1", g1.to_text())));
  auto counts = [&] {
    return rows({"SELECT grain, bucket_ms, changes FROM metrics_bucket_changes ORDER BY 1, 2", {}});
  };
  auto count_of = [](const Rows& all, const std::string& grain, const std::string& bucket) {
    for (const auto& row : all)
      if (row[0] == grain && row[1] == bucket)
        return std::stol(row[2]);
    return 0L;
  };
  const std::string c1 = n(this->c1), c2 = n(this->c2), g1 = n(this->g1);
  const std::string now_buckets =
      "ended_on = now(), ended_on_hour_ms = floor(extract(epoch FROM now()) / 3600) * 3600000, ended_on_day_ms = "
      "floor(extract(epoch FROM now()) / 86400) * 86400000, ended_on_week_ms = floor(extract(epoch FROM now()) / "
      "86400) * 86400000, ended_on_month_ms = extract(epoch FROM date_trunc('month', now() AT TIME ZONE 'UTC') AT "
      "TIME ZONE 'UTC') * 1000";
  enum class Counted { Seeded, Everything, Noted, Nothing };
  struct Change {
    std::string label, sql;
    Counted counted;
  };
  const Change changes[] = {
      {"a status change", "UPDATE logical_function_runs SET status = 'C' WHERE id = 'rB'", Counted::Seeded},
      {"a newer attempt bound",
       "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
       "transaction_id, triggered_on, triggered_by_id, trigger, status, started_on, ended_on, ended_on_hour_ms, "
       "ended_on_day_ms, ended_on_week_ms, ended_on_month_ms) VALUES ('p2rC', 'p1', '" +
           c1 +
           "', 'fv1', 'e1', "
           "'t1', now(), 'u', 'M', 'D', '2026-01-01 06:00:00+00', '2026-01-01 06:00:00+00', 1, 2, 3, 4); "
           "INSERT INTO logical_function_run_pointers VALUES ('q2rC', 'p1', 'rC', 'B', 'p2rC', now() + interval '1 "
           "hour', "
           "'u', 'TC')",
       Counted::Seeded},
      {"an attempt's end moved",
       "UPDATE physical_function_runs SET ended_on_hour_ms = 1, ended_on = ended_on + "
       "interval '1 second' WHERE id = 'prA'",
       Counted::Seeded},
      {"an output's data",
       "INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id, "
       "function_version_id, has_data, schema_changed, column_count, row_count, data_bytes, schema_hash, "
       "execution_id, transaction_id, physical_function_run_id, function_param_pos, triggered_on, base_path) "
       "VALUES ('wB', 'p1', '" +
           c1 +
           "', 'k', 't', 'tv', 'fv1', true, false, 2, 3, 30, 'h', 'e1', 't1', 'prB', "
           "0, now(), '/d'); "
           "INSERT INTO logical_table_data_version_pointers VALUES ('yB', 'p1', 'vB', 'B', 'wB', now(), 'u', 'ID')",
       Counted::Seeded},
      {"its size", "UPDATE physical_table_data_versions SET row_count = 9, data_bytes = 90 WHERE id = 'wB'",
       Counted::Seeded},
      {"its size unchanged", "UPDATE physical_table_data_versions SET row_count = 9 WHERE id = 'wB'", Counted::Nothing},
      {"an input of a run that ended",
       "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
       "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
       "requirement_dependency_pos, requirement_version_pos) VALUES ('iB', 'p1', '" +
           c1 +
           "', 'e1', 't1', 'rB', "
           "NULL, 0, 0, 0)",
       Counted::Seeded},
      {"a version read by a run that has not ended",
       "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
       "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
       "requirement_dependency_pos, requirement_version_pos) VALUES ('iY', 'p1', '" +
           c1 +
           "', 'e1', 't1', 'rY', "
           "'vA', 0, 0, 0)",
       Counted::Seeded},
      {"an input of a run that has not ended, of no version",
       "INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
       "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
       "requirement_dependency_pos, requirement_version_pos) VALUES ('iY2', 'p1', '" +
           c1 +
           "', 'e1', 't1', 'rY', "
           "NULL, 1, 0, 0)",
       Counted::Nothing},
      {"a version made private", "UPDATE logical_table_data_versions SET private = true WHERE id = 'vX'",
       Counted::Seeded},
      {"a pointer unbound",
       "INSERT INTO logical_function_run_pointers VALUES ('q3rA', 'p1', 'rA', 'P', NULL, now() + interval '1 hour', "
       "'u', 'TC')",
       Counted::Seeded},
      {"a move between statuses of work in flight", "UPDATE logical_function_runs SET status = 'RR' WHERE id = 'rZ'",
       Counted::Nothing},
      {"a run in flight ends", "UPDATE logical_function_runs SET status = 'D' WHERE id = 'rZ'", Counted::Seeded},
      {"a report in the current hour", "UPDATE physical_function_runs SET " + now_buckets + " WHERE id = 'prY'",
       Counted::Nothing},
      {"the status of a run that ended now", "UPDATE logical_function_runs SET status = 'D' WHERE id = 'rY'",
       Counted::Nothing},
      {"a version of a run that ended now",
       "INSERT INTO logical_table_data_versions VALUES ('vY', 'p1', '" + c1 +
           "', 'e1', 't1', 'k', 'rY', 0, false, "
           "now(), 'u', '" +
           g1 + "')",
       Counted::Nothing},
      {"a collection renamed", "UPDATE collections SET name = 'c1b' WHERE id = '" + c1 + "'", Counted::Nothing},
      {"a group renamed", "UPDATE groups SET name = 'g1b' WHERE id = '" + g1 + "'", Counted::Nothing},
      {"a project renamed", "UPDATE projects SET name = 'p1b' WHERE id = 'p1'", Counted::Nothing},
      // The catalog deletes only a group that no collection, transaction, run or version names.
      {"a group deleted",
       "INSERT INTO groups VALUES ('g9', 'p1', 'g9', '', now(), 'u', now(), 'u', false); DELETE FROM groups WHERE id "
       "= 'g9'",
       Counted::Nothing},
      // A deletion is noted, its changes counted later (see ADeletionCountsTheBucketsOfWhatItChanged).
      {"a collection deleted", "UPDATE collections SET name_when_deleted = 'gone' WHERE id = '" + c2 + "'",
       Counted::Noted},
      {"a collection's deletion noted again",
       "UPDATE collections SET name_when_deleted = 'gone' WHERE id = '" + c2 + "'", Counted::Nothing},
      {"a collection's deletion taken back", "UPDATE collections SET name_when_deleted = NULL WHERE id = '" + c2 + "'",
       Counted::Noted},
      {"a project deleted", "UPDATE projects SET name_when_deleted = 'gone' WHERE id = 'p1'", Counted::Noted},
      // Only a row that nothing names can be removed; what it named is not known any more.
      {"a collection's row removed",
       "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
       "modified_by_id, group_id, collection_type) VALUES ('c9', 'p1', 'c9', '', now(), 'u', now(), 'u', '" +
           g1 + "', 'T'); DELETE FROM collections WHERE id = 'c9'",
       Counted::Everything},
  };
  auto noted = [&] { return rows({"SELECT kind, object_id, marks FROM metrics_pending_deletions ORDER BY 1, 2", {}}); };
  const std::pair<std::string, std::string> seeded[] = {{"0", "1"}, {"1", "2"}, {"2", "3"}, {"3", "4"}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    const Rows before = counts();
    const Rows noted_before = noted();
    // In the scope of the run's project, as the server writes.
    sql("SELECT set_config('app.bypass_rls', 'off', true), set_config('app.project_id', 'p1', true); " + change.sql);
    const Rows after = counts();
    for (const auto& [grain, bucket] : seeded)
      EXPECT_EQ(count_of(after, grain, bucket) - count_of(before, grain, bucket),
                change.counted == Counted::Seeded ? 1 : 0)
          << "grain " << grain;
    EXPECT_EQ(count_of(after, "-1", "0") - count_of(before, "-1", "0"), change.counted == Counted::Everything ? 1 : 0);
    if (change.counted == Counted::Nothing || change.counted == Counted::Noted) {
      EXPECT_EQ(after, before);
    }
    if (change.counted != Counted::Noted) {
      EXPECT_EQ(noted(), noted_before);
    }
  }
  // Each deletion noted once more every time it changed, none of a rename or a row removed.
  EXPECT_EQ(noted(), (Rows{{"collection", c2, "2"}, {"project", "p1", "1"}}));
  // Both counted by one count: the seeded buckets, once each.
  const Rows before_count = counts();
  const CountedDeletions counted = count_noted_deletions();
  EXPECT_EQ(counted.deletions, 2u);
  EXPECT_EQ(counted.buckets, 4u);
  EXPECT_EQ(noted(), Rows{});
  for (const auto& [grain, bucket] : seeded)
    EXPECT_EQ(count_of(counts(), grain, bucket) - count_of(before_count, grain, bucket), 1) << "grain " << grain;
  // No open bucket was ever counted: every bucket counted ended before now.
  EXPECT_EQ(rows({"SELECT count(*) FROM metrics_bucket_changes WHERE grain = 0 AND bucket_ms + 3600000 > "
                  "extract(epoch FROM now()) * 1000",
                  {}}),
            (Rows{{"0"}}));
}

// The keeper keeps, for every project and for the project, each closed bucket of a day, a week and a month, by
// collection and by group, from the first attempt's end on: the same answers and rows a request over the same
// buckets in the same scope keeps. A second pass keeps nothing; after a change, only the buckets it changed; a
// keeper told to stop keeps nothing.
TEST_F(MetricsFlow, TheKeeperKeepsWhatARequestKeeps) {
  seed_as_the_server_reads_it();
  using Pool = std::shared_ptr<qx::database::ServingPool>;

  // The project has six attempts that ended.
  auto large = [&](std::int64_t attempts) {
    return qx::testing::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      const Pool pool = co_await catalog_.open_serving(2);
      auto found = co_await projects_of_many_attempts(*pool, attempts);
      if (!found)
        throw std::runtime_error(found.error().message());
      co_return *found;
    });
  };
  EXPECT_EQ(large(6), std::vector<std::string>{project});
  EXPECT_EQ(large(7), std::vector<std::string>{});
  EXPECT_EQ(buckets_of(keep_every_flow(true)), std::vector<std::size_t>(12, 0));
  EXPECT_EQ(kept(), Rows{});
  const std::vector<KeptInBackground> first = keep_every_flow(false);
  for (const KeptInBackground& pass : first) {
    // Every bucket from the first end on, empty ones too, read by one statement.
    EXPECT_GT(pass.buckets, 1u);
    EXPECT_EQ(pass.statements, 1u);
  }
  const Rows by_keeper = kept_as_requests_keep_it();
  // Nodes, edges and their tables of the seeded day, in every flow.
  EXPECT_GT(std::ranges::count_if(by_keeper, [](const auto& r) { return r[0] == "row"; }), 30);
  EXPECT_EQ(buckets_of(keep_every_flow(false)), std::vector<std::size_t>(12, 0));
  // A status change counts one change of the run's day, week and month.
  sql("SELECT set_config('app.bypass_rls', 'off', true), set_config('app.project_id', '" + project +
      "', true); UPDATE logical_function_runs SET status = 'C' WHERE id = 'rB'");
  const std::vector<KeptInBackground> after = keep_every_flow(false);
  EXPECT_EQ(buckets_of(after), std::vector<std::size_t>(12, 1));
  EXPECT_NE(kept_as_requests_keep_it(), by_keeper);
}

// A collection's deletion is noted, and until its changes are counted no kept answer holds (a keeper waits for
// the count). Counted, they are the buckets of its runs' attempts and of the runs that made what they read, and
// a keeper keeps only those; what it keeps then equals what requests read anew. A deletion noted again while it is
// being counted is left to the next count, which counts it.
TEST_F(MetricsFlow, ADeletionCountsTheBucketsOfWhatItChanged) {
  seed_as_the_server_reads_it();
  // c4's one run ended in March, alone in its day, week and month, and read rB's vB (January).
  const CollectionId c4 = CollectionId::new_id();
  sql(fmt::format(R"(
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type)
        VALUES ('{c4}', '{p}', 'c4', '', now(), 'u', now(), 'u', '{g1}', 'T');
      INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                         trigger, triggered_on, triggered_by_id, status, group_id)
        VALUES ('rG', '{p}', '{c4}', 'e1', 't1', 'fG', 'M', now(), 'u', 'D', '{g1}');
      INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                          transaction_id, triggered_on, triggered_by_id, trigger, status, started_on,
                                          ended_on, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
                                          ended_on_month_ms)
        VALUES ('prG', '{p}', '{c4}', 'fv1', 'e1', 't1', now(), 'u', 'M', 'D', now(), '2026-03-11 12:00:00+00', 1, 2, 3,
                4);
      INSERT INTO logical_function_run_pointers VALUES ('qrG', '{p}', 'rG', 'B', 'prG', now(), 'u', 'TC');
      INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id,
                                               logical_function_run_id, requirement_logical_table_data_version_id,
                                               requirement_input_idx, requirement_dependency_pos,
                                               requirement_version_pos)
        VALUES ('iG', '{p}', '{c4}', 'e1', 't1', 'rG', 'vB', 0, 0, 0);)",
                  fmt::arg("c4", c4.to_text()), fmt::arg("p", project), fmt::arg("g1", g1.to_text())));
  set_buckets_as_the_catalog_writes_them();
  const std::vector<KeptInBackground> first = keep_every_flow(false);
  for (const KeptInBackground& pass : first)
    EXPECT_GT(pass.buckets, 1u);
  const auto delete_c4 = [&](std::string_view value) {
    sql(fmt::format("SELECT set_config('app.bypass_rls', 'off', true), set_config('app.project_id', '{}', true); "
                    "UPDATE collections SET name_when_deleted = {} WHERE id = '{}'",
                    project, value, c4.to_text()));
  };
  delete_c4("'c4'");
  EXPECT_EQ(rows({"SELECT kind, object_id, marks FROM metrics_pending_deletions", {}}),
            (Rows{{"collection", c4.to_text(), "1"}}));
  // Noted and not counted: no kept answer holds, so a project's request (which leaves the note) reads every bucket
  // again and keeps what it read over rows changed behind its back. The keeper stands aside until it has counted
  // the note: keeping now would read every bucket again.
  EXPECT_EQ(buckets_of(keep_every_flow(false)), std::vector<std::size_t>(12, 0));
  sql("UPDATE metrics_bucket_rows SET fn_runs = 99 WHERE scope = '" + project + "'");
  request_every_flow(std::vector<KeptScopeOf>{KeptScopeOf{project}});
  EXPECT_EQ(rows({"SELECT count(*) FROM metrics_bucket_rows WHERE fn_runs = 99", {}}), (Rows{{"0"}}));

  // Counted: rG's hour, day, week and month, and rB's (rB made what rG read).
  const CountedDeletions counted = count_noted_deletions();
  EXPECT_EQ(counted.deletions, 1u);
  EXPECT_EQ(counted.buckets, 8u);
  EXPECT_EQ(rows({"SELECT count(*) FROM metrics_pending_deletions", {}}), (Rows{{"0"}}));
  EXPECT_EQ(count_noted_deletions().deletions, 0u);
  // January's day, week and month and March's, in each scope and flow.
  EXPECT_EQ(buckets_of(keep_every_flow(false)), std::vector<std::size_t>(12, 2));
  kept_as_requests_keep_it();

  // Taken back, and noted once more while the count reads: that count stands aside (its gate, the bucket
  // changes, is met by its writing statement); the next counts it.
  qx::testing::RaceRequest<std::size_t> count =
      [](std::shared_ptr<qx::database::ServingPool> pool) -> boost::asio::awaitable<std::size_t> {
    const CountedDeletions done = co_await count_on(std::move(pool));
    co_return done.deletions;
  };
  delete_c4("NULL");
  const std::string again = "UPDATE collections SET name_when_deleted = 'c4' WHERE id = '" + c4.to_text() + "'";
  qx::testing::RaceRequest<bool> note_again =
      [this, again](std::shared_ptr<qx::database::ServingPool>) -> boost::asio::awaitable<bool> {
    auto conn = co_await catalog_.connect();
    const std::string_view bypass = "SELECT set_config('app.bypass_rls', 'on', false)";
    auto bypassed = co_await conn->query(bypass);
    if (!bypassed)
      throw std::runtime_error(bypassed.error().message());
    auto updated = co_await conn->query(again);
    if (!updated)
      throw std::runtime_error(updated.error().message());
    co_return true;
  };
  const auto raced = qx::testing::race<std::size_t, bool>(catalog_, "LOCK TABLE metrics_bucket_changes IN SHARE MODE",
                                                          count, note_again);
  EXPECT_FALSE(raced.second_waited);
  EXPECT_EQ(raced.first, 0u);
  EXPECT_EQ(rows({"SELECT kind, object_id, marks FROM metrics_pending_deletions", {}}),
            (Rows{{"collection", c4.to_text(), "2"}}));
  // A request that sees every project and finds a deletion noted counts it before it reads: then it reads and
  // keeps the buckets the deletion changed, and every other kept answer holds. A project's request leaves it.
  const Rows before_request = kept();
  request_every_flow(std::vector<KeptScopeOf>{KeptScopeOf{project}});
  EXPECT_EQ(rows({"SELECT count(*) FROM metrics_pending_deletions", {}}), (Rows{{"1"}}));
  request_every_flow();
  EXPECT_EQ(rows({"SELECT count(*) FROM metrics_pending_deletions", {}}), (Rows{{"0"}}));
  EXPECT_EQ(buckets_of(keep_every_flow(false)), std::vector<std::size_t>(12, 0));
  const Rows after_request = kept_as_requests_keep_it();
  std::vector<std::vector<std::string>> rekept;
  std::ranges::set_difference(after_request, before_request, std::back_inserter(rekept));
  // The answers of January's and March's day, week and month in each scope and dimension, with their rows.
  EXPECT_EQ(std::ranges::count_if(rekept, [](const auto& r) { return r[0] == "answer"; }), 24);
}

// Two servers' keepers of the same buckets, the second keeping while the first holds what it kept uncommitted:
// the second waits for the first, then replaces its rows, and every bucket's rows are kept once.
TEST_F(MetricsFlow, TwoKeepersOfTheSameBucketsKeepTheirRowsOnce) {
  seed_as_the_server_reads_it();
  qx::testing::RaceRequest<std::size_t> keeper =
      [](std::shared_ptr<qx::database::ServingPool> pool) -> boost::asio::awaitable<std::size_t> {
    std::function<bool()> never = [] { return false; };
    const KeptScopeOf every_project;
    auto done = co_await keep_closed_buckets(*pool, every_project, 2, false, std::move(never));
    if (!done)
      throw std::runtime_error(done.error().message());
    co_return done->buckets;
  };
  // The first meets the gate once it has kept its answers, at the deletion of the rows it replaces.
  const auto out = qx::testing::race<std::size_t, std::size_t>(catalog_, "LOCK TABLE metrics_bucket_rows IN SHARE MODE",
                                                               keeper, keeper);
  EXPECT_TRUE(out.second_waited);
  EXPECT_GT(out.first, 1u);
  EXPECT_EQ(out.second, out.first);
  const Rows twice = kept();
  sql("TRUNCATE metrics_bucket_rows, metrics_bucket_answers");
  const std::size_t once = qx::testing::run_async(
      [&]() -> boost::asio::awaitable<std::size_t> { co_return co_await keeper(co_await catalog_.open_serving(2)); });
  EXPECT_EQ(once, out.first);
  EXPECT_EQ(twice, kept());
}

TEST_F(MetricsFlow, InflightCountsPerCollectionGroupAndStatus) {
  seed();
  sql(fmt::format(R"(
      INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                         trigger, triggered_on, triggered_by_id, status, group_id)
        VALUES ('rG', 'p1', '{c1}', 'e1', 't1', 'fG', 'M', now(), 'u', 'R', '{g1}'),
               ('rH', 'p1', '{c1}', 'e1', 't1', 'fH', 'M', now(), 'u', 'R', '{g1}'),
               ('rI', 'p1', '{c2}', 'e1', 't1', 'fI', 'M', now(), 'u', 'H', '{g3}'),
               ('rJ', 'p1', '{c3}', 'e1', 't1', 'fJ', 'M', now(), 'u', 'S', '{g1}');)",
                  fmt::arg("c1", c1.to_text()), fmt::arg("c2", c2.to_text()), fmt::arg("c3", c3.to_text()),
                  fmt::arg("g1", g1.to_text()), fmt::arg("g3", g3.to_text())));
  auto counted = [&](const InflightFilter& filter) {
    Select s;
    for (auto c : {"collection_name", "group_name", "project_name", "status", "count"})
      s.column(Sql::ident(c));
    s.from(inflight_statement(filter), "r").order_by(Sql::ident("collection_name"));
    return rows(s.statement());
  };
  // The deleted collection's run is not counted.
  EXPECT_EQ(counted({}), (Rows{{"c1", "g1", "one", "R", "2"}, {"c2", "g3", "one", "H", "1"}}));
  InflightFilter held;
  held.statuses = {Status::OnHold};
  EXPECT_EQ(counted(held), (Rows{{"c2", "g3", "one", "H", "1"}}));
  InflightFilter both;
  both.collections = {c1};
  both.excluded_collections = {c1};
  EXPECT_EQ(counted(both), Rows{});
}

} // namespace metrics_query_test
