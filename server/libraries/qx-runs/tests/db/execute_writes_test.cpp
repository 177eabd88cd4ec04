// What the execute writes of a fan-out's plan, against the statements it stands for, written out
// here: its rows, each list in one INSERT, are those that INSERTs of a hundred rows at a time store;
// the runs it puts on hold, in one UPDATE, those that UPDATEs of a hundred ids at a time hold. The
// plan is a trigger function whose output triggers and feeds a fan-out of functions, each writing a
// table and its private state; the rows are built by the execute's own steps, in the project's scope.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "executions/execute/execute_steps.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/objects/clock.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"

namespace execute_writes_test {

namespace records = qx::records;
namespace steps = qx::runs::execute_steps;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using qx::testing::RunGraph;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;

// A value as a statement binds it: identifiers as their stored text, enumerations as their code,
// times as times, absent ones as NULL.
template <class T> SqlValue bound(const T& value) {
  if constexpr (std::is_same_v<T, TriggeredOn> || std::is_same_v<T, AtTime>)
    return SqlValue(SqlDateTime(value.value()));
  else if constexpr (TypedEnum<T>)
    return SqlValue(std::string(code(value)));
  else if constexpr (requires { value.text(); })
    return SqlValue(std::string(value.text()));
  else if constexpr (requires { value.to_text(); })
    return SqlValue(value.to_text());
  else if constexpr (requires { value.str(); })
    return SqlValue(value.str());
  else
    return SqlValue(value.value()); // counts, positions and flags
}
template <class T> SqlValue bound(const std::optional<T>& value) {
  if (value)
    return bound(*value);
  if constexpr (requires { value->value() + 1; })
    return SqlValue(SqlNull{SqlKind::Int32});
  else
    return SqlValue(SqlNull{SqlKind::Text});
}

using Row = std::vector<SqlValue>;

class ExecuteWrites : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)ExecutionId::init(std::nullopt);
    (void)FunctionVersionId::init(std::nullopt);
    (void)TransactionId::init(std::nullopt);
    (void)LogicalFunctionRunId::init(std::nullopt);
    (void)LogicalTableDataVersionId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("execute_writes");
  }

  // The trigger function and its output table t0 (a new table unless given), then `width` functions,
  // each triggered by t0 and reading it (in turn by each of `asked`: as HEAD, as the list HEAD~1,HEAD or
  // with no versions unless given), writing a table at position 0 and a private state table at -1. The
  // k-th also reads the k-th source table (cycling) at position 1, and every fifth the third source at
  // position 2.
  static qx::runs::ExecutionPlan fan_out_plan(const RunGraph& graph, int width, const std::vector<std::string>& sources,
                                              const std::vector<std::string>& asked,
                                              const std::optional<std::string>& t0_id) {
    qx::runs::ExecutionPlan plan;
    auto& g = plan.graph;
    const CollectionId collection = CollectionId::parse(graph.collection).value();
    const GroupId group = GroupId::parse(graph.group).value();
    auto function = [&](const std::string& name, FunctionVersionId version) {
      const GraphIndex i =
          g.add_node(FunctionNode{collection, CollectionName::from_stored("c"), FunctionId(Id::new_id()),
                                  std::move(version), FunctionName::from_stored(name), Enabled(true), group})
              .value();
      plan.triggered.insert(i);
      return i;
    };
    auto table = [&](const std::string& name, bool is_private, const TableId& id = TableId(Id::new_id())) {
      return g
          .add_node(TableNode{collection, CollectionName::from_stored("c"), FunctionVersionId::new_id(), id,
                              TableVersionId(Id::new_id()), TableName::from_stored(name), Private(is_private),
                              System(false)})
          .value();
    };
    auto output = [&](GraphIndex from, GraphIndex to, std::int32_t position) {
      g.add_edge(from, to, OutputEdge<TableVersions>{{}, {position}}).value();
      plan.triggered.insert(to);
    };
    auto depends = [&](GraphIndex from, GraphIndex to, std::int32_t position, const std::string& versions) {
      g.add_edge(from, to,
                 DependencyEdge<TableVersions>{parse_versions_expression(versions).value(), {position, false}})
          .value();
    };
    std::vector<GraphIndex> source_nodes;
    for (const std::string& id : sources)
      source_nodes.push_back(table("source", false, TableId::parse(id).value()));

    const GraphIndex root = function("root", FunctionVersionId::parse(graph.function_version).value());
    plan.trigger_index = root;
    const GraphIndex t0 = t0_id ? table("t0", false, TableId::parse(*t0_id).value()) : table("t0", false);
    output(root, t0, 0);
    output(root, table("_state_root", true), -1);
    for (int k = 0; k < width; ++k) {
      const GraphIndex node = function(fmt::format("f{}", k), FunctionVersionId::new_id());
      g.add_edge(t0, node, TriggerEdge<TableVersions>{{}}).value();
      depends(t0, node, 0, asked[static_cast<std::size_t>(k) % asked.size()]);
      if (!source_nodes.empty())
        depends(source_nodes[static_cast<std::size_t>(k) % source_nodes.size()], node, 1, "HEAD");
      if (source_nodes.size() > 2 && k % 5 == 0)
        depends(source_nodes[2], node, 2, "HEAD");
      output(node, table(fmt::format("out{}", k), k % 2 == 0), 0);
      output(node, table(fmt::format("_state{}", k), true), -1);
    }
    return plan;
  }

  // A fan-out's plan and the rows the execute builds of it, triggered now by the administrator; the
  // runs' inputs are resolved against the catalog.
  struct FanOut {
    FanOut(const RunGraph& graph, int width, const std::vector<std::string>& sources = {},
           const std::vector<std::string>& asked = {"HEAD", "HEAD~1,HEAD", ""},
           const std::optional<std::string>& t0_id = std::nullopt)
        : plan(fan_out_plan(graph, width, sources, asked, t0_id)),
          execution{ExecutionId::new_id(),
                    ExecutionName::from_stored("fan-out"),
                    CollectionId::parse(graph.collection).value(),
                    std::get<FunctionNode>(plan.graph.node(plan.trigger_index)).function_id,
                    FunctionVersionId::parse(graph.function_version).value(),
                    TriggeredOn(unique_utc_now()),
                    UserId::parse(qx::testing::admin_id).value(),
                    TriggerType::Manual,
                    std::nullopt,
                    Json<RecursionOptions>{RecursionOptions{}}},
          at(execution.triggered_on.value()),
          execution_row(steps::execution_row_statement(execution, RecursionOptions{}).value()),
          map(steps::build_transaction_map(plan, TransactionBy::Function)),
          transactions(steps::build_transactions(map, execution).value()),
          runs(steps::build_logical_function_runs(plan, map, execution, ProjectId::parse(graph.project).value())
                   .value()),
          run_pointers(steps::build_logical_function_run_pointers(runs).value()),
          versions(steps::build_logical_table_data_versions(plan, map, execution, runs).value()),
          version_pointers(steps::plan_data_version_pointers(versions).value()) {
      // The inputs resolve against the rows written before them, as in the execute.
      inputs = in_scope<std::vector<records::LogicalFunctionRunInputDB>>(
          graph.project, [&](Db& db) -> asio::awaitable<std::vector<records::LogicalFunctionRunInputDB>> {
            if (auto written = co_await steps::insert_rows_chunked(db, plan_rows()); !written)
              throw std::runtime_error(written.error().message());
            steps::ResolutionCache cache(db, at);
            if (auto resolved = co_await steps::resolve_plan_edges(cache, plan); !resolved)
              throw std::runtime_error(resolved.error().message());
            co_return steps::build_logical_function_run_inputs(cache, plan, map, execution, runs).value();
          });
    }

    steps::PlanRows plan_rows() const {
      return {execution_row, transactions, runs, run_pointers, versions, version_pointers};
    }
    steps::PlannedInputs planned_inputs() const { return {inputs, steps::run_inputs_insert(inputs).value()}; }

    qx::runs::ExecutionPlan plan;
    records::ExecutionDB execution;
    AtTime at;
    SqlStatement execution_row;
    steps::TransactionMap map;
    std::vector<records::TransactionDB> transactions;
    std::vector<records::LogicalFunctionRunDB> runs;
    std::vector<records::LogicalFunctionRunPointerDB> run_pointers;
    std::vector<records::LogicalTableDataVersionDB> versions;
    std::vector<records::LogicalTableDataVersionPointerDB> version_pointers;
    std::vector<records::LogicalFunctionRunInputDB> inputs;
  };

  // Runs the body in a transaction of the project's scope, as a request of the project runs, then
  // rolls it back.
  template <class T, class F> static T in_scope(const std::string& project, F f) {
    return run_async([&]() -> asio::awaitable<T> {
      auto c = co_await catalog_.connect(false);
      if (auto begun = co_await c->execute_script("BEGIN"); !begun)
        throw std::runtime_error(begun.error().text);
      if (auto scoped = co_await qx::database::set_project_scope(*c, project); !scoped)
        throw std::runtime_error(scoped.error().text);
      Db db(*c);
      T out = co_await f(db);
      (void)co_await c->execute_script("ROLLBACK");
      co_return out;
    });
  }

  // The rows of the table in the project, every column, by id.
  static asio::awaitable<Result<std::vector<std::string>>> stored(Db& db, std::string_view table,
                                                                  const std::string& project) {
    const SqlStatement select{
        fmt::format("SELECT to_jsonb(t)::text FROM {} AS t WHERE project_id = $1 ORDER BY id", table),
        {SqlValue(project)}};
    co_return co_await qx::database::fetch_scalars_of<std::string>(db, table, select);
  }

  static inline qx::testing::TestCatalog catalog_;
};

// The tables the plan's rows go to, in the order they are written.
constexpr std::string_view plan_tables[] = {"transactions",
                                            "logical_function_runs",
                                            "logical_function_run_pointers",
                                            "logical_table_data_versions",
                                            "logical_table_data_version_pointers",
                                            "logical_function_run_inputs"};

// The bulk inserts of the plan's lists, against the INSERTs of a hundred rows at a time they stand
// for, written out here with their own column lists. Those of transactions and run inputs leave out
// project_id, as the records have none: both ways the column takes its default, the request's
// project scope. 131 functions give 131 transactions, runs and run pointers, 262 versions and
// version pointers and 303 inputs (each function's trigger and its read of t0, some of one position,
// some of two): two to four statements each, against one.
TEST_F(ExecuteWrites, PlanRowsAreThoseTheInsertsOfAHundredRowsAtATimeStore) {
  const RunGraph graph(catalog_);
  const FanOut f(graph, 130);

  using Columns = std::vector<std::string_view>;
  struct Instance {
    std::string_view table;
    Columns columns;
    std::vector<Row> rows;
  };
  std::vector<Instance> instances(6);
  instances[0] = {"transactions",
                  {"id", "collection_id", "execution_id", "transaction_by", "transaction_key", "triggered_on",
                   "triggered_by_id", "group_id"},
                  {}};
  for (const auto& t : f.transactions)
    instances[0].rows.push_back({bound(t.id), bound(t.collection_id), bound(t.execution_id), bound(t.transaction_by),
                                 bound(t.transaction_key), bound(t.triggered_on), bound(t.triggered_by_id),
                                 bound(t.group_id)});
  instances[1] = {"logical_function_runs",
                  {"id", "project_id", "collection_id", "execution_id", "transaction_id", "function_id",
                   "function_version_id", "trigger", "triggered_on", "triggered_by_id", "status", "group_id"},
                  {}};
  for (const auto& r : f.runs)
    instances[1].rows.push_back({bound(r.id), bound(r.project_id), bound(r.collection_id), bound(r.execution_id),
                                 bound(r.transaction_id), bound(r.function_id), bound(r.function_version_id),
                                 bound(r.trigger), bound(r.triggered_on), bound(r.triggered_by_id), bound(r.status),
                                 bound(r.group_id)});
  instances[2] = {"logical_function_run_pointers",
                  {"id", "project_id", "logical_function_run_id", "status", "physical_function_run_id", "set_on",
                   "set_by_id", "reason"},
                  {}};
  for (const auto& p : f.run_pointers)
    instances[2].rows.push_back({bound(p.id), bound(p.project_id), bound(p.logical_function_run_id), bound(p.status),
                                 bound(p.physical_function_run_id), bound(p.set_on), bound(p.set_by_id),
                                 bound(p.reason)});
  instances[3] = {"logical_table_data_versions",
                  {"id", "project_id", "collection_id", "execution_id", "transaction_id", "table_id",
                   "producer_logical_function_run_id", "function_param_pos", "private", "triggered_on",
                   "triggered_by_id", "group_id"},
                  {}};
  for (const auto& v : f.versions)
    instances[3].rows.push_back({bound(v.id), bound(v.project_id), bound(v.collection_id), bound(v.execution_id),
                                 bound(v.transaction_id), bound(v.table_id), bound(v.producer_logical_function_run_id),
                                 bound(v.function_param_pos), bound(v.private_), bound(v.triggered_on),
                                 bound(v.triggered_by_id), bound(v.group_id)});
  instances[4] = {"logical_table_data_version_pointers",
                  {"id", "project_id", "logical_table_data_version_id", "status", "physical_table_data_version_id",
                   "set_on", "set_by_id", "reason"},
                  {}};
  for (const auto& p : f.version_pointers)
    instances[4].rows.push_back({bound(p.id), bound(p.project_id), bound(p.logical_table_data_version_id),
                                 bound(p.status), bound(p.physical_table_data_version_id), bound(p.set_on),
                                 bound(p.set_by_id), bound(p.reason)});
  instances[5] = {"logical_function_run_inputs",
                  {"id", "collection_id", "execution_id", "transaction_id", "logical_function_run_id",
                   "requirement_logical_table_data_version_id", "requirement_input_idx", "requirement_dependency_pos",
                   "requirement_version_pos"},
                  {}};
  for (const auto& i : f.inputs)
    instances[5].rows.push_back({bound(i.id), bound(i.collection_id), bound(i.execution_id), bound(i.transaction_id),
                                 bound(i.logical_function_run_id), bound(i.requirement_logical_table_data_version_id),
                                 bound(i.requirement_input_idx), bound(i.requirement_dependency_pos),
                                 bound(i.requirement_version_pos)});

  struct Stored {
    std::vector<std::vector<std::string>> tables;
    std::vector<std::size_t> statements; // the reference's INSERTs per list
  };
  auto read_all = [&](Db& db, Stored& out) -> asio::awaitable<Result<void>> {
    for (std::string_view table : plan_tables) {
      QX_CO_TRY(auto rows, co_await stored(db, table, graph.project));
      out.tables.push_back(std::move(rows));
    }
    co_return Result<void>{};
  };
  auto reference = in_scope<Result<Stored>>(graph.project, [&](Db& db) -> asio::awaitable<Result<Stored>> {
    Stored out;
    QX_CO_CHECK(co_await qx::database::execute_of(db, "Execution", f.execution_row));
    for (const Instance& instance : instances) {
      std::size_t statements = 0;
      for (std::size_t start = 0; start < instance.rows.size(); start += 100) {
        SqlStatement insert{
            fmt::format("INSERT INTO {} ({}) VALUES ", instance.table, fmt::join(instance.columns, ", ")), {}};
        const std::size_t end = std::min(instance.rows.size(), start + 100);
        for (std::size_t r = start; r < end; ++r) {
          insert.text += r == start ? "(" : ", (";
          for (std::size_t c = 0; c < instance.columns.size(); ++c) {
            insert.params.push_back(instance.rows[r][c]);
            insert.text += fmt::format("{}${}", c == 0 ? "" : ", ", insert.params.size());
          }
          insert.text += ")";
        }
        QX_CO_TRY(auto inserted, co_await qx::database::execute_of(db, instance.table, insert));
        EXPECT_EQ(inserted, end - start) << instance.table;
        ++statements;
      }
      out.statements.push_back(statements);
    }
    QX_CO_CHECK(co_await read_all(db, out));
    co_return out;
  });
  auto answered = in_scope<Result<Stored>>(graph.project, [&](Db& db) -> asio::awaitable<Result<Stored>> {
    Stored out;
    QX_CO_CHECK(co_await steps::insert_rows_chunked(db, f.plan_rows()));
    QX_CO_CHECK(co_await steps::insert_rows_chunked(db, f.planned_inputs()));
    QX_CO_CHECK(co_await read_all(db, out));
    co_return out;
  });
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();

  const std::size_t counts[] = {f.transactions.size(),     f.runs.size(),  f.run_pointers.size(), f.versions.size(),
                                f.version_pointers.size(), f.inputs.size()};
  for (std::size_t t = 0; t < std::size(plan_tables); ++t) {
    EXPECT_GT(counts[t], 100U) << plan_tables[t];
    EXPECT_EQ(reference->statements[t], (counts[t] + 99) / 100) << plan_tables[t];
    EXPECT_EQ(reference->tables[t].size(), counts[t]) << plan_tables[t]; // every row, in the project
    EXPECT_EQ(answered->tables[t], reference->tables[t]) << plan_tables[t];
  }
  // The inputs carry what the resolution gave: versions and positions, and none of them.
  auto count_of = [&](std::string_view needle) {
    return std::ranges::count_if(reference->tables[5], [&](const std::string& row) { return row.contains(needle); });
  };
  EXPECT_GT(count_of("\"requirement_input_idx\": null"), 0);
  EXPECT_GT(count_of("\"requirement_logical_table_data_version_id\": null"), 0);
  EXPECT_GT(count_of("\"requirement_logical_table_data_version_id\": \"dv"), 0);
}

// The runs the execute puts on hold, against the statements they stand for, written out here: the
// select of the runs to hold, then one UPDATE per hundred of their ids. An earlier execution wrote
// seven tables, one version each; 210 functions read one of them each (and every fifth the third
// too), so that 120 runs read a version that holds them: two updates, against one.
TEST_F(ExecuteWrites, RunsHeldAreThoseTheUpdatesOfAHundredIdsAtATimeHold) {
  const RunGraph graph(catalog_);
  const std::string earlier = graph.execution(), transaction = graph.transaction(earlier);
  const std::string before = "2026-01-01 00:00:00+00", since = "2026-01-02 00:00:00+00",
                    later = "2999-01-01 00:00:00+00";
  struct Source {
    std::optional<std::string> producer;                       // the producing run's status; none: no producer
    std::vector<std::pair<std::string, std::string>> pointers; // status, set_on
    bool holds;
  };
  const std::vector<Source> kinds = {
      {"F", {{"P", before}}, true},                // its producer failed
      {"H", {{"B", before}}, true},                // its producer is on hold
      {"D", {{"B", before}}, false},               // done and bound
      {"D", {{"B", before}, {"V", since}}, true},  // voided since
      {"D", {{"B", before}, {"V", later}}, false}, // voided after the request's time
      {std::nullopt, {{"V", before}}, true},       // no producer, voided
      {"F", {{"B", later}}, false},                // no pointer by the request's time
  };
  std::vector<std::string> sources;
  for (const Source& kind : kinds) {
    sources.push_back(qx::testing::new_id());
    std::optional<std::string> producer;
    if (kind.producer)
      producer = graph.run(earlier, transaction, *kind.producer);
    const std::string version = graph.version(earlier, transaction, producer, std::nullopt, sources.back(), before);
    for (const auto& [status, set_on] : kind.pointers)
      graph.version_pointer(version, status, std::nullopt, set_on, "IM");
  }
  constexpr int width = 210;
  const FanOut f(graph, width, sources);
  std::size_t expected = 0;
  for (int k = 0; k < width; ++k)
    expected += kinds[static_cast<std::size_t>(k) % kinds.size()].holds ? 1 : 0;

  struct Held {
    std::vector<std::string> runs;
    std::size_t updates = 0; // the reference's UPDATEs
  };
  auto written = [&](Db& db) -> asio::awaitable<Result<void>> {
    QX_CO_CHECK(co_await steps::insert_rows_chunked(db, f.plan_rows()));
    co_return co_await steps::insert_rows_chunked(db, f.planned_inputs());
  };
  auto reference = in_scope<Result<Held>>(graph.project, [&](Db& db) -> asio::awaitable<Result<Held>> {
    Held out;
    QX_CO_CHECK(co_await written(db));
    const SqlStatement select{
        "SELECT DISTINCT lfr.id FROM logical_function_runs AS lfr WHERE lfr.execution_id = $1 AND EXISTS ("
        "SELECT 1 FROM logical_function_run_inputs "
        "INNER JOIN logical_table_data_versions ON logical_table_data_versions.id = "
        "logical_function_run_inputs.requirement_logical_table_data_version_id "
        "INNER JOIN LATERAL (SELECT id, status FROM logical_table_data_version_pointers "
        "WHERE logical_table_data_version_id = logical_table_data_versions.id AND set_on <= $2 "
        "ORDER BY set_on DESC, id DESC LIMIT 1) AS lp ON true "
        "LEFT JOIN logical_function_runs AS producer_lfr ON producer_lfr.id = "
        "logical_table_data_versions.producer_logical_function_run_id "
        "WHERE (logical_table_data_versions.producer_logical_function_run_id IS NULL "
        "OR logical_table_data_versions.producer_logical_function_run_id <> "
        "logical_function_run_inputs.logical_function_run_id) "
        "AND logical_function_run_inputs.logical_function_run_id = lfr.id "
        "AND (lp.status = 'V' OR (producer_lfr.id IS NOT NULL AND producer_lfr.status IN ('F', 'H'))))",
        {bound(f.execution.id), bound(f.at)}};
    QX_CO_TRY(auto ids, co_await qx::database::fetch_scalars_of<std::string>(db, "Logical Function Run", select));
    for (std::size_t start = 0; start < ids.size(); start += 100) {
      SqlStatement update{"UPDATE logical_function_runs SET status = 'H' WHERE id IN (", {}};
      const std::size_t end = std::min(ids.size(), start + 100);
      for (std::size_t i = start; i < end; ++i) {
        update.params.push_back(SqlValue(ids[i]));
        update.text += fmt::format("{}${}", i == start ? "" : ", ", update.params.size());
      }
      update.text += ")";
      QX_CO_TRY(auto updated, co_await qx::database::execute_of(db, "Logical Function Run", update));
      EXPECT_EQ(updated, end - start);
      ++out.updates;
    }
    QX_CO_TRY(out.runs, co_await stored(db, "logical_function_runs", graph.project));
    co_return out;
  });
  auto answered = in_scope<Result<Held>>(graph.project, [&](Db& db) -> asio::awaitable<Result<Held>> {
    Held out;
    QX_CO_CHECK(co_await written(db));
    QX_CO_CHECK(
        co_await steps::update_initial_function_run_status(db, f.execution, f.at, f.runs, f.versions, f.inputs));
    QX_CO_TRY(out.runs, co_await stored(db, "logical_function_runs", graph.project));
    co_return out;
  });
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();

  auto held = [](const std::vector<std::string>& runs) {
    return static_cast<std::size_t>(
        std::ranges::count_if(runs, [](const std::string& row) { return row.contains("\"status\": \"H\""); }));
  };
  EXPECT_EQ(expected, 120U);
  EXPECT_EQ(held(reference->runs), expected + 1); // and the earlier execution's run on hold
  EXPECT_EQ(reference->updates, 2U);
  EXPECT_EQ(answered->runs, reference->runs);
}

// Before the plan's rows are written, its HEAD questions are answered from the versions there, with
// the plan's own on top: the answers the reads after the writes give, at every depth, past the
// versions of cancelled or yanked runs. A table that holds another version triggered at the very time
// of the execution (which only the ids would order) is left to the reads after the writes.
TEST_F(ExecuteWrites, HeadsAnsweredBeforeTheWritesAreThoseReadAfterThem) {
  const RunGraph graph(catalog_);
  const std::string earlier = graph.execution(), transaction = graph.transaction(earlier);
  auto version = [&](const std::string& table, const std::string& status, const std::string& day) {
    return graph.version(earlier, transaction, graph.run(earlier, transaction, status), std::nullopt, table,
                         "2026-01-0" + day + " 00:00:00+00");
  };
  // t0, which the plan's root writes, holds two versions of done runs under one of a cancelled run and
  // one of a yanked run; of the sources, one holds a done version under a cancelled one, one only a
  // yanked one, one nothing.
  const std::string t0 = qx::testing::new_id();
  const std::string t0_oldest = version(t0, "D", "1"), t0_older = version(t0, "D", "2");
  version(t0, "X", "3");
  version(t0, "Y", "4");
  const std::vector<std::string> sources = {qx::testing::new_id(), qx::testing::new_id(), qx::testing::new_id()};
  const std::string source_done = version(sources[0], "D", "1");
  version(sources[0], "X", "2");
  version(sources[1], "Y", "1");
  const FanOut f(graph, 12, sources, {"HEAD", "HEAD~1", "", "HEAD~2", "HEAD~3"}, t0);

  using Ids = std::vector<std::string>;
  auto ids_of = [](const qx::functions::ResolvedSlots* slots) {
    Ids out;
    if (slots == nullptr)
      return Ids{"unanswered"};
    for (const auto& slot : *slots)
      out.push_back(slot ? std::string(slot->id.text()) : "-");
    return out;
  };
  struct Answers {
    std::vector<Ids> early, completed, late;
    bool all_early = false;
  };
  auto answers = [&](const std::vector<records::LogicalTableDataVersionDB>& written) {
    return in_scope<Result<Answers>>(graph.project, [&](Db& db) -> asio::awaitable<Result<Answers>> {
      Answers out;
      QX_CO_TRY(const auto questions, steps::plan_questions(f.plan));
      steps::ResolutionCache early(db, f.at);
      QX_CO_CHECK(co_await early.prefetch_heads_before_writes(questions, written));
      out.all_early = early.answers_all(questions);
      for (const auto& question : questions)
        out.early.push_back(ids_of(early.find(question)));
      QX_CO_CHECK(co_await steps::insert_rows_chunked(db, f.plan_rows()));
      // What was left is read now, as the execute does.
      QX_CO_CHECK(co_await steps::resolve_plan_edges(early, f.plan));
      steps::ResolutionCache late(db, f.at);
      QX_CO_CHECK(co_await steps::resolve_plan_edges(late, f.plan));
      for (const auto& question : questions) {
        out.completed.push_back(ids_of(early.find(question)));
        out.late.push_back(ids_of(late.find(question)));
      }
      co_return out;
    });
  };

  auto first = answers(f.versions);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->all_early);
  EXPECT_EQ(first->early, first->late);
  EXPECT_EQ(first->completed, first->late);
  // t0 at HEAD is the plan's own version, then the done ones below it; then each source's newest.
  std::string own;
  for (const auto& v : f.versions)
    if (v.table_id.to_text() == t0)
      own = std::string(v.id.text());
  ASSERT_FALSE(own.empty());
  const auto questions = steps::plan_questions(f.plan).value();
  std::map<std::pair<std::string, std::string>, Ids> by_table_and_versions;
  for (std::size_t i = 0; i < questions.size(); ++i)
    by_table_and_versions[{questions[i].table.to_text(), questions[i].versions.to_string()}] = first->late[i];
  EXPECT_EQ((by_table_and_versions[{t0, "HEAD"}]), Ids{own});
  EXPECT_EQ((by_table_and_versions[{t0, "HEAD~1"}]), Ids{t0_older});
  EXPECT_EQ((by_table_and_versions[{t0, "HEAD~2"}]), Ids{t0_oldest});
  EXPECT_EQ((by_table_and_versions[{t0, "HEAD~3"}]), Ids{"-"});
  EXPECT_EQ((by_table_and_versions[{sources[0], "HEAD"}]), Ids{source_done});
  EXPECT_EQ((by_table_and_versions[{sources[1], "HEAD"}]), Ids{"-"});
  EXPECT_EQ((by_table_and_versions[{sources[2], "HEAD"}]), Ids{"-"});

  // t0's questions wait for the reads after the writes, which answer them as the late cache does,
  // when the versions given are not one per table at the execution's time (t0's twice, or t0's at
  // another time), and when another execution's version of t0 is at the execution's very time; the
  // others are answered before.
  std::vector<records::LogicalTableDataVersionDB> twice = f.versions, shifted = f.versions;
  for (const auto& v : f.versions)
    if (v.table_id.to_text() == t0)
      twice.push_back(v);
  for (auto& v : shifted)
    if (v.table_id.to_text() == t0)
      v.triggered_on = TriggeredOn(v.triggered_on.value() - std::chrono::seconds(1));
  using Written = std::pair<std::string_view, const std::vector<records::LogicalTableDataVersionDB>*>;
  for (const auto& [name, written] :
       {Written{"twice", &twice}, Written{"shifted", &shifted}, Written{"tied", &f.versions}}) {
    if (name == "tied")
      graph.version(earlier, transaction, graph.run(earlier, transaction, "D"), std::nullopt, t0,
                    sql_param_text(bound(f.at)).value());
    auto read = answers(*written);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_FALSE(read->all_early) << name;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      const bool of_t0 = questions[i].table.to_text() == t0;
      EXPECT_EQ(read->early[i], of_t0 ? Ids{"unanswered"} : read->late[i]) << name << " " << i;
    }
    EXPECT_EQ(read->completed, read->late) << name;
  }
}

} // namespace execute_writes_test
