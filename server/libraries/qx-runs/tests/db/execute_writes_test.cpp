// What the execute writes of a fan-out's plan, against the statements it stands for, written out
// here: its rows, each list in one INSERT, are those that INSERTs of a hundred rows at a time store.
// The plan is a trigger function whose output triggers and feeds 130 functions, each writing a table
// and its private state; the rows are built by the execute's own steps, in the project's scope.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "executions/execute/execute_steps.hpp"
#include "qx/database/access.hpp"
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

  // The trigger function and its output table t0, then `width` functions, each triggered by t0 and
  // reading it (as HEAD, as the list HEAD~1,HEAD or with no versions), writing a table at position 0
  // and a private state table at -1. The k-th also reads the k-th source table (cycling) at
  // position 1, and every fifth the third source at position 2.
  static qx::runs::ExecutionPlan fan_out_plan(const RunGraph& graph, int width,
                                              const std::vector<std::string>& sources) {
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
    const GraphIndex t0 = table("t0", false);
    output(root, t0, 0);
    output(root, table("_state_root", true), -1);
    const std::string asked[] = {"HEAD", "HEAD~1,HEAD", ""};
    for (int k = 0; k < width; ++k) {
      const GraphIndex node = function(fmt::format("f{}", k), FunctionVersionId::new_id());
      g.add_edge(t0, node, TriggerEdge<TableVersions>{{}}).value();
      depends(t0, node, 0, asked[k % 3]);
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
    FanOut(const RunGraph& graph, int width, const std::vector<std::string>& sources = {})
        : plan(fan_out_plan(graph, width, sources)),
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
          run_pointers(steps::build_logical_function_run_pointers(runs)),
          versions(steps::build_logical_table_data_versions(plan, map, execution, runs).value()),
          version_pointers(steps::plan_data_version_pointers(versions)) {
      // The inputs resolve against the rows written before them, as in the execute.
      inputs = in_scope<std::vector<records::LogicalFunctionRunInputDB>>(
          graph.project, [&](Db& db) -> asio::awaitable<std::vector<records::LogicalFunctionRunInputDB>> {
            if (auto written = co_await steps::insert_rows_chunked(db, plan_rows()); !written)
              throw std::runtime_error(written.error().message());
            steps::ResolutionCache cache(db, at);
            co_return (co_await steps::build_logical_function_run_inputs(cache, plan, map, execution, runs)).value();
          });
    }

    steps::PlanRows plan_rows() const {
      return {execution_row, transactions, runs, run_pointers, versions, version_pointers};
    }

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
    QX_CO_CHECK(co_await steps::insert_rows_chunked(db, f.inputs));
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

} // namespace execute_writes_test
