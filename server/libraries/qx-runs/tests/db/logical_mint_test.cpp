// The shared mint operations and run queries against the catalog: attempts and table data versions
// built and inserted in chunks, the runs of many executions read in chunks with the one run that
// stands for each execution and function, and the table data version pointers in force at a time.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/pg.hpp"
#include "qx/runs/logical/mint.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"

namespace logical_mint_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::run_async;
using MintDb = qx::database::DomainConnection<qx::database::Apiserver>;
using Rows = std::vector<std::vector<std::string>>;

// Every row the tests write names this user as its creator, modifier or trigger, so the catalog
// has to know it before the first insert.
const std::string admin(qx::schema::admin_user_id);

// Gives a fresh id as text, the form that goes straight into SQL strings; tests that need the
// typed form parse it again.
std::string new_id() { return Id::new_id().to_text(); }

// Fixture with one catalog for the whole suite. The SQL helpers only append statements to a string
// the test owns, and nothing reaches the database until the test hands that string to
// catalog_.sql; typed reads and writes go through with_db instead. Rows are not removed between
// tests, so each test builds its own executions and looks only at ids it made.
class Mint : public ::testing::Test {
public:
  // Runs once, before the first test of the suite. Both physical id types are initialised here,
  // ahead of any test that mints attempts or table data versions.
  static void SetUpTestSuite() {
    (void)PhysicalFunctionRunId::init(std::nullopt);
    (void)PhysicalTableDataVersionId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("lfr_mint");
    // The order matters to the reader as well as the data: the group names the project, the
    // collection names both, and the function names the project and the collection. The doubled
    // braces in the runtime_values column are fmt escapes, so the stored text is a plain {}.
    catalog_.sql(fmt::format(
        "INSERT INTO projects VALUES ('{p}', 'one', '', '/p1', now(), '{a}', now(), '{a}', NULL);"
        "INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{a}', now(), '{a}', false);"
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, collection_type) VALUES ('{c}', '{p}', 'sales', '', now(), '{a}', now(), '{a}', "
        "'{g}', 'F');"
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{fv}', '{p}', '{c}', 'f', 'd', 'T', '{{}}', '{f}', '{st}', '/', 'V1', '{b}', 'x', "
        "now(), '{a}', 'A', true);",
        fmt::arg("p", project_id), fmt::arg("a", admin), fmt::arg("g", group_id), fmt::arg("c", collection_id),
        fmt::arg("fv", version_id), fmt::arg("f", function_id), fmt::arg("st", new_id()), fmt::arg("b", new_id())));
  }

  // An execution with one transaction; the execution's id.
  static std::string execution_sql(std::string& sql) {
    // Only the execution's id is handed back. A caller that needs the transaction must look it up
    // by execution, as run_sql does inside its statement.
    const std::string e = new_id(), x = new_id();
    sql += fmt::format("INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, "
                       "triggered_on, triggered_by_id) VALUES ('{e}', '{p}', '{c}', '{fv}', '{f}', now(), '{a}');"
                       "INSERT INTO transactions VALUES ('{x}', '{p}', '{c}', '{e}', 'F', 'k', now(), '{a}', '{g}');",
                       fmt::arg("e", e), fmt::arg("x", x), fmt::arg("p", project_id), fmt::arg("c", collection_id),
                       fmt::arg("fv", version_id), fmt::arg("f", function_id), fmt::arg("a", admin),
                       fmt::arg("g", group_id));
    return e;
  }

  // A run of the execution (and its only transaction) for the function, triggered at the time.
  static std::string run_sql(std::string& sql, const std::string& execution, const std::string& function,
                             const std::string& triggered_on, std::optional<std::string> id = std::nullopt) {
    const std::string r = id.value_or(new_id());
    // The transaction id is picked up by the SELECT, so the statement must follow the one from
    // execution_sql in the same or an earlier batch. The single transaction gives exactly one run
    // row; with no matching transaction the SELECT would yield nothing and the insert would
    // quietly add no run.
    sql += fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, "
                       "transaction_id, function_id, function_version_id, trigger, triggered_on, triggered_by_id, "
                       "status, group_id) SELECT '{r}', '{p}', '{c}', '{e}', id, '{f}', '{fv}', 'M', '{t}', '{a}', "
                       "'S', '{g}' FROM transactions WHERE execution_id = '{e}';",
                       fmt::arg("r", r), fmt::arg("p", project_id), fmt::arg("c", collection_id),
                       fmt::arg("e", execution), fmt::arg("f", function), fmt::arg("fv", version_id),
                       fmt::arg("t", triggered_on), fmt::arg("a", admin), fmt::arg("g", group_id));
    return r;
  }

  // Runs one catalog operation to its end on a new connection and returns what it produced. The
  // callable returns an awaitable, and the result type is taken from that awaitable's value_type.
  // Failures reported by the operation are inside the returned value, so callers test it before
  // reading it.
  template <class F> static auto with_db(F f) {
    // An optional is used because the result type need not be default constructible; the coroutine
    // fills it in place, and it is read only after run_async has returned.
    std::optional<typename decltype(f(std::declval<MintDb&>()))::value_type> out;
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await catalog_.connect();
      MintDb db(*c);
      out.emplace(co_await f(db));
      co_return 0;
    });
    return std::move(*out);
  }

  // Builds the run in memory only and writes nothing. The default arguments are evaluated on each
  // call, so two calls without arguments get different executions and transactions. It uses the
  // static id strings but not the catalog, which lets the plain MintCollect test call it without
  // the suite set-up having run.
  static records::LogicalFunctionRunDB a_run(const std::string& execution = new_id(),
                                             const std::string& transaction = new_id()) {
    return records::LogicalFunctionRunDB{LogicalFunctionRunId::parse(new_id()).value(),
                                         ProjectId::parse(project_id).value(),
                                         CollectionId::parse(collection_id).value(),
                                         ExecutionId::parse(execution).value(),
                                         TransactionId::parse(transaction).value(),
                                         FunctionId::parse(function_id).value(),
                                         FunctionVersionId::parse(version_id).value(),
                                         Trigger::Manual,
                                         TriggeredOn(unique_utc_now()),
                                         UserId::parse(admin).value(),
                                         LogicalFunctionRunStatus::Done,
                                         GroupId::parse(group_id).value()};
  }

  // Shared by all tests of the suite and usable only after SetUpTestSuite has replaced this
  // default-constructed value.
  static inline qx::testing::TestCatalog catalog_;
  static inline const std::string project_id = new_id();
  static inline const std::string group_id = new_id();
  static inline const std::string collection_id = new_id();
  static inline const std::string function_id = new_id();
  static inline const std::string version_id = new_id();
};

// Nothing is stored here: the minting functions are checked purely on the values they return.
TEST_F(Mint, AttemptAndTableDataVersionsCarryTheRunTheVersionAndThePatch) {
  const records::LogicalFunctionRunDB run = a_run();
  const FunctionVersionId patch = FunctionVersionId::parse(new_id()).value();
  const AtTime at(unique_utc_now());
  // The same run is minted once with a patch version and once without, so both the copied patch
  // and its absence are checked against the attempt.
  for (const auto& version : {qx::runs::RunnableVersion{run.function_version_id, patch},
                              qx::runs::RunnableVersion{run.function_version_id, std::nullopt}}) {
    auto first = qx::runs::mint_physical_function_run(run, version, at);
    auto second = qx::runs::mint_physical_function_run(run, version, at);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, PhysicalFunctionRunStatus::Requested);
    EXPECT_EQ(first->function_version_id, version.head);
    EXPECT_EQ(first->function_version_patch_id, version.patch);
    EXPECT_EQ(first->triggered_on.value(), at.value());
    EXPECT_EQ(first->execution_id, run.execution_id);
    EXPECT_EQ(first->transaction_id, run.transaction_id);
    EXPECT_EQ(first->trigger, run.trigger);
    // A newly requested attempt has none of its later facts yet: no dispatch, start or end time
    // and no metric rows.
    EXPECT_FALSE(first->dispatched_on || first->started_on || first->ended_on || first->metric_rows);
    // Same day, one process: the next counter.
    EXPECT_EQ(first->id.date_text(), second->id.date_text());
    // Two attempts for one run at the same time still differ by their counter: if the first gets
    // n, the second must get n + 1.
    EXPECT_EQ(*first->id.counter() + 1, *second->id.counter());
    EXPECT_TRUE(first->id.text().starts_with("pfr"));

    // A version that has no tables is a normal case: the call succeeds with an empty list and does
    // not report an error.
    auto none = qx::runs::mint_physical_table_data_versions(run, version, *first, {},
                                                            BasePath::try_from(std::string("/b")).value());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(Mint, TwoHundredFiftyTablesGiveTableDataVersionsInsertedInTableOrder) {
  std::string sql;
  const std::string execution = execution_sql(sql);
  catalog_.sql(sql);
  // The attempt will be inserted for real, so its run has to carry the transaction that was stored
  // with the execution, not the random one a_run would make up.
  const std::string transaction =
      catalog_.column("SELECT id FROM transactions WHERE execution_id = '" + execution + "'").at(0);
  const records::LogicalFunctionRunDB run = a_run(execution, transaction);
  const qx::runs::RunnableVersion version{run.function_version_id, std::nullopt};
  auto attempt = qx::runs::mint_physical_function_run(run, version, AtTime(unique_utc_now()));
  ASSERT_TRUE(attempt);
  // 250 tables of the version, written with growing row ids: read back newest row id first.
  std::string tables_sql;
  // Even tables get their own number as parameter position and odd ones get NULL: b248 has 248,
  // b249 has none. This puts both cases at the front of the list once it is read newest first.
  for (int i = 0; i < 250; ++i)
    tables_sql += fmt::format(
        "INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, function_version_id, "
        "function_param_pos, private, partitioned, defined_on, defined_by_id, status, table_type) VALUES ('{}', "
        "'{}', '{}', '{}', 'b{:03}', '{}', '{}', {}, false, false, now(), '{}', 'A', 'R');",
        new_id(), project_id, collection_id, new_id(), i, function_id, version_id,
        i % 2 == 0 ? std::to_string(i) : std::string("NULL"), admin);
  catalog_.sql(tables_sql);
  auto tables = with_db([&](MintDb& db) { return qx::runs::tables_of_function_version(db, run.function_version_id); });
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 250U);
  // The last table written, i = 249, comes back first, which is the order the minting below starts
  // from.
  EXPECT_EQ((*tables)[0].name.str(), "b249");
  auto rows = qx::runs::mint_physical_table_data_versions(run, version, *attempt, *tables,
                                                          BasePath::try_from(std::string("/b")).value());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 250U);
  // A table without a parameter position is minted with position 0, while the next one, b248,
  // keeps its 248.
  EXPECT_EQ((*rows)[0].function_param_pos, TableFunctionParamPos(0)); // b249
  EXPECT_EQ((*rows)[1].function_param_pos, TableFunctionParamPos(248));

  // The attempt goes in before its table data versions, since each of those rows refers to it
  // through physical_function_run_id.
  const std::vector<qx::records::PhysicalFunctionRunDB> attempts{*attempt};
  auto inserted = with_db([&](MintDb& db) { return qx::runs::insert_physical_function_runs(db, attempts); });
  ASSERT_TRUE(inserted) << inserted.error().message();
  inserted = with_db([&](MintDb& db) { return qx::runs::insert_physical_table_data_versions(db, *rows); });
  ASSERT_TRUE(inserted) << inserted.error().message();
  // Sorting by id checks that minted ids rise in the order of the tables given: row 0 is b249 and
  // row 249 is b000, with none lost or swapped by the insert.
  const Rows stored = catalog_.texts("SELECT name, physical_function_run_id, base_path FROM "
                                     "physical_table_data_versions WHERE physical_function_run_id = $1 ORDER BY id",
                                     std::vector<qx::database::PgParam>{std::string(attempt->id.text())});
  ASSERT_EQ(stored.size(), 250U);
  for (std::size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(stored[i],
              (std::vector<std::string>{fmt::format("b{:03}", 249 - i), std::string(attempt->id.text()), "/b"}));
}

TEST_F(Mint, RunsOfManyExecutionsAreReadInChunks) {
  std::string sql;
  std::vector<ExecutionId> executions;
  std::vector<std::string> runs;
  // One execution more than the limit of 100 named in the warning below, the smallest count that
  // needs a second chunk: 100 values and then 1.
  for (int i = 0; i < 101; ++i) {
    const std::string e = execution_sql(sql);
    executions.push_back(ExecutionId::parse(e).value());
    // The remainder keeps the minutes valid, so run 60 is triggered at 12:00 again, like run 0.
    // Such repeated times do no harm because the comparison is by id.
    runs.push_back(run_sql(sql, e, function_id, fmt::format("2026-01-01 12:{:02}:00+00", i % 60)));
  }
  catalog_.sql(sql);

  // The capture must be in place before the query runs, or the warning would be missed.
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked")});
  auto rows = with_db([&](MintDb& db) { return qx::runs::chunked_live_query_instance(db, executions); });
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> read;
  for (const auto& row : *rows)
    read.push_back(std::string(row.id.text()));
  // Both lists are sorted so that the test asks only for the same set of runs, each read once,
  // whatever order the chunks return them in.
  std::sort(read.begin(), read.end());
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(read, runs);
  // Comparing the whole list of lines also proves that the warning is logged once for the query
  // and not once per chunk.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning Chunked query exceeded MAX_QUERY_PARAMS entity=Logical "
                                                   "Function Run values=101 max=100 chunks=2"}));

  // An empty list of executions gives a successful, empty result.
  auto none =
      with_db([&](MintDb& db) { return qx::runs::chunked_live_query_instance(db, std::span<const ExecutionId>()); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MintCollect, TheEarliestRunStandsForEachExecutionAndFunctionTheSmallerIdOnATie) {
  // Starts from a_run and overrides just the fields that decide the choice: execution, function,
  // id and trigger time.
  const auto run_at = [](const std::string& execution, const std::string& function, const std::string& id,
                         const std::string& at) {
    records::LogicalFunctionRunDB run = Mint::a_run(execution);
    run.id = LogicalFunctionRunId::parse(id).value();
    run.function_id = FunctionId::parse(function).value();
    run.triggered_on = TriggeredOn::parse(at).value();
    return run;
  };
  const std::string e1 = new_id(), e2 = new_id(), f1 = new_id(), f2 = new_id();
  const std::string later = new_id(), earliest = new_id(), tie_small = new_id(), tie_large = new_id(), only = new_id();
  // In the order a read newest first gives them, and in the reverse order: the same choice.
  std::vector<qx::records::LogicalFunctionRunDB> rows{
      run_at(e1, f1, later, "2026-01-01T11:00:00Z"), run_at(e1, f1, earliest, "2026-01-01T10:00:00Z"),
      run_at(e1, f2, tie_large, "2026-01-01T09:00:00Z"), run_at(e1, f2, tie_small, "2026-01-01T09:00:00Z"),
      run_at(e2, f1, only, "2026-01-01T09:00:00Z")};
  // The second pass sees the rows reversed, so a collect that simply kept the first or last row it
  // met would fail in one of the passes.
  for (int pass = 0; pass < 2; ++pass) {
    const auto by_pair = qx::runs::chunked_live_query_collect(rows);
    ASSERT_EQ(by_pair.size(), 2U);
    const auto& of_e1 = by_pair.at(ExecutionId::parse(e1).value());
    EXPECT_EQ(of_e1.size(), 2U);
    EXPECT_EQ(of_e1.at(FunctionId::parse(f1).value()).id.text(), earliest);
    // Both runs of this function were triggered at 09:00, so the time cannot decide and the
    // smaller id text wins.
    EXPECT_EQ(of_e1.at(FunctionId::parse(f2).value()).id.text(), std::min(tie_small, tie_large));
    EXPECT_EQ(by_pair.at(ExecutionId::parse(e2).value()).at(FunctionId::parse(f1).value()).id.text(), only);
    std::reverse(rows.begin(), rows.end());
  }
}

TEST_F(Mint, TheTableDataVersionPointerInForceAtATimeIsTheLatestSetNotAfterIt) {
  std::string sql;
  const std::string e = execution_sql(sql);
  const std::string run = run_sql(sql, e, function_id, "2026-01-01 08:00:00+00");
  const std::string dv = new_id(), tied = new_id();
  const std::string early = new_id(), late = new_id(), tie_a = new_id(), tie_b = new_id();
  // The single transaction is crossed with the two listed ids, giving two table data versions of
  // the same run and table. The first has pointers set at 09:00 and 11:00; the second has two
  // pointers set at 09:00, which forces a tie. The versions are inserted before the pointers that
  // name them.
  sql += fmt::format(
      "INSERT INTO logical_table_data_versions SELECT v, '{p}', '{c}', '{e}', t.id, '{tbl}', '{r}', 0, false, "
      "now(), '{a}', '{g}' FROM transactions t, (VALUES ('{dv}'), ('{tied}')) AS vs(v) WHERE t.execution_id = '{e}';"
      "INSERT INTO logical_table_data_version_pointers VALUES "
      "('{early}', '{p}', '{dv}', 'P', NULL, '2026-01-01 09:00:00+00', '{a}', 'IM'), "
      "('{late}', '{p}', '{dv}', 'P', NULL, '2026-01-01 11:00:00+00', '{a}', 'IM'), "
      "('{ta}', '{p}', '{tied}', 'P', NULL, '2026-01-01 09:00:00+00', '{a}', 'IM'), "
      "('{tb}', '{p}', '{tied}', 'P', NULL, '2026-01-01 09:00:00+00', '{a}', 'IM');",
      fmt::arg("p", project_id), fmt::arg("c", collection_id), fmt::arg("e", e), fmt::arg("tbl", new_id()),
      fmt::arg("r", run), fmt::arg("a", admin), fmt::arg("g", group_id), fmt::arg("dv", dv), fmt::arg("tied", tied),
      fmt::arg("early", early), fmt::arg("late", late), fmt::arg("ta", tie_a), fmt::arg("tb", tie_b));
  catalog_.sql(sql);

  const std::vector<LogicalTableDataVersionId> ids{LogicalTableDataVersionId::parse(dv).value(),
                                                   LogicalTableDataVersionId::parse(tied).value()};
  // Returns the ids of the pointers in force for both versions at the given time, sorted so that
  // the query's row order does not matter.
  const auto read_at = [&](const std::string& when) {
    const AtTime at = AtTime::parse(when).value();
    auto rows = with_db([&](MintDb& db) { return qx::runs::versioned_list_query_instance(db, ids, at); });
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& row : *rows)
      out.push_back(row.id.to_text());
    std::sort(out.begin(), out.end());
    return out;
  };
  // At 10:00 the 11:00 pointer is not yet in force, so the first version yields its 09:00 one. For
  // the tie the larger id wins, the opposite of the choice made between runs above.
  EXPECT_EQ(read_at("2026-01-01T10:00:00Z"), (std::vector<std::string>{early, std::max(tie_a, tie_b)}));
  // Before the first pointer was set, a version contributes no row at all.
  EXPECT_EQ(read_at("2026-01-01T08:00:00Z"), std::vector<std::string>{});
  // By noon the 11:00 pointer has replaced the 09:00 one, while the tied pair gives the same
  // answer as before. The expected ids are sorted to match what read_at returns.
  std::vector<std::string> at_noon{late, std::max(tie_a, tie_b)};
  std::sort(at_noon.begin(), at_noon.end());
  EXPECT_EQ(read_at("2026-01-01T12:00:00Z"), at_noon);
}

} // namespace logical_mint_test
