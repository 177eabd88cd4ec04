// Lookups, versioned selections, recursive walks, the graph steps and the access writes against an
// installed catalog with a small history: functions F1 to F4 and their tables, triggers F1 -> F2 ->
// F3 -> F1 (a cycle) and F4 -> F2, one dependency of F2, tables that change state over time and a
// table's data versions. Times are minutes after 2026-01-01 00:00 UTC.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/component.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/graph_steps.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/key_lists.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/tables_statements.hpp"
#include "qx/queries/versions.hpp"
#include "qx/queries/walks.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/schema/state_conditions.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/rows_read.hpp"

namespace lookups_test {

namespace records = qx::records;
namespace schema = qx::schema;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace qx::database;
using namespace qx::objects;
using qx::queries::Direction;
using qx::queries::Sql;
using qx::queries::SqlError;
using namespace qx::queries;
using qx::Result;
using qx::testing::run_async;
using Db = DomainConnection<Apiserver>;

// A 26-character identifier text in canonical (lower case) form: a symbol for the kind of thing,
// then a number.
std::string id(char kind, int n) {
  // The index is the letter's place counted from 'A' plus 10, so 'A' gives a, 'F' gives f and 'V'
  // gives v. From 'W' on the count wraps round to the digits: 'W' gives 0, 'X' 1, 'Y' 2 and 'Z' 3.
  // No two capital letters share a symbol, so ids of different kinds cannot collide.
  const char symbol = "0123456789abcdefghijklmnopqrstuv"[(kind - 'A' + 10) % 32];
  std::string out(26, '0');
  // The symbol stands at place 19 with six places after it: id('T', 5) is nineteen zeros, then
  // t000050.
  out[19] = symbol;
  // Digits are written leftwards from place 24, and the last place stays 0. Five digits fit before
  // the symbol would be overwritten; the greatest number used here, 13250, takes all five. Because
  // the width is fixed, the greater of two numbers of one kind is also the greater text, which the
  // tests of ties by id rest on.
  for (int i = 24; n > 0; --i, n /= 10)
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
  return out;
}
// The id already quoted, to be joined straight into SQL text. The text holds just digits and lower
// case letters, so there is nothing in it to escape.
std::string lit(char kind, int n) { return "'" + id(kind, n) + "'"; }
// The same id as a typed key for the lookups under test. The value() call throws if the text does
// not parse, so a bad kind or number ends the test there instead of turning into a lookup that
// finds nothing.
template <class T> T typed(char kind, int n) { return T::parse(id(kind, n)).value(); }

std::string at_sql(int minute) {
  // The outer brackets let the text stand both as an inserted value and as one side of a
  // comparison, as in the check of a role's modified_on.
  return "('2026-01-01 00:00:00+00'::timestamptz + interval '" + std::to_string(minute) + " minutes')";
}
// The C++ side of at_sql, counted from the same instant in milliseconds: at(2) is 1767225720000.
// The two must agree to the millisecond, since several cases ask for exactly the minute at which a
// row was defined.
AtTime at(int minute) { return AtTime::from_millis(1767225600000LL + minute * 60000LL).value(); }

// Quoted SQL literals shared by the seed and by the rows that single tests add. They carry their
// own quotes, so they are joined into statements as they stand.
const std::string U = "'"s + std::string(qx::schema::admin_user_id) + "'", P = lit('P', 1), G = lit('G', 1),
                  C = lit('C', 1), B = lit('B', 1), S = lit('S', 1);

// Function n: version V n, stable id F n; the fourth is disabled.
std::string function(int n) {
  // The version V n and the function F n share their number, so a test can name either from n
  // alone. The fan-out fixtures call this with numbers from 100 up, which are enabled like the
  // first three.
  return "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
         "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
         "defined_by_id, status, connector, connection, enabled) VALUES (" +
         lit('V', n) + ", " + P + ", " + C + ", 'f" + std::to_string(n) + "', '', 'P', '{}', " + lit('F', n) +
         ", NULL, " + S + ", '/s', 'V1', " + B + ", 'x', " + at_sql(0) + ", " + U + ", 'A', NULL, NULL, " +
         (n == 4 ? "false" : "true") + ");";
}

// A version of a table output by function f at parameter position pos.
std::string table(int version, int table_n, const std::string& name, int f, int pos, int minute,
                  const std::string& status) {
  // There is no column list, so the values follow the column order of the installed table. A
  // column added or moved in the schema has to be matched here, and likewise in the other inserts
  // written this way. The function's stable id and its version both come from f.
  return "INSERT INTO tables VALUES (" + lit('X', version) + ", " + P + ", " + C + ", " + lit('T', table_n) + ", '" +
         name + "', " + lit('F', f) + ", " + lit('V', f) + ", " + std::to_string(pos) + ", false, false, " +
         at_sql(minute) + ", " + U + ", '" + status + "', 'R');";
}

// Function f triggered by the table of function by.
std::string trigger(int n, int f, int by, int by_table) {
  // The row id Z n and the trigger's own id R n are different columns with the same number; the
  // tests compare sometimes one and sometimes the other. Rows are defined at minute 1, so a walk
  // at minute 0 finds none of them.
  return "INSERT INTO triggers VALUES (" + lit('Z', n) + ", " + P + ", " + C + ", " + lit('R', n) + ", " + lit('F', f) +
         ", " + C + ", " + lit('F', by) + ", " + lit('T', by_table) + ", 'A', " + at_sql(1) + ", " + U + ", false);";
}

// Builds the whole history as one SQL script. The derived fixtures call it too and add to it, so a
// change here shifts the expected rows and counts of many tests at once.
std::string seed() {
  // The project, group, collection and bundle come first, because the function rows below name
  // them.
  std::string s = "INSERT INTO projects VALUES (" + P + ", 'one', '', '/p1', now(), " + U + ", now(), " + U +
                  ", NULL);"
                  "INSERT INTO groups VALUES (" +
                  G + ", " + P + ", 'g', '', now(), " + U + ", now(), " + U +
                  ", false);"
                  "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, "
                  "modified_on, modified_by_id, group_id, collection_type) VALUES (" +
                  C + ", " + P + ", 'c1', '', now(), " + U + ", now(), " + U + ", " + G +
                  ", 'F');"
                  "INSERT INTO bundles VALUES (" +
                  B + ", " + P + ", " + C + ", 'h', '/bundles/b1', 'R', now(), " + U + ");";
  for (int f = 1; f <= 4; ++f)
    s += function(f);
  // One table for each function, all at parameter position 0 and defined at minute 0, so t1 to t4
  // differ in nothing that the ordering tests look at except through their function.
  s += table(1, 1, "t1", 1, 0, 0, "A") + table(2, 2, "t2", 2, 0, 0, "A") + table(3, 3, "t3", 3, 0, 0, "A") +
       table(4, 4, "t4", 4, 0, 0, "A");
  // Table 5 is deleted at minute 3; table 6 has two versions at the same time.
  s += table(5, 5, "t5", 1, 1, 0, "A") + table(51, 5, "t5", 1, 1, 3, "D");
  // Versions 61 and 62 of table 6 tie on time, so the greater row id decides and the table's name
  // in force is six_b. The differing names are what lets a test see which row was taken.
  s += table(61, 6, "six_a", 3, 1, 0, "A") + table(62, 6, "six_b", 3, 1, 0, "A");
  // The arguments are row number, triggered function, producer and the producer's table:
  // trigger(1, 2, 1, 1) is F1's t1 triggering F2. The fourth gives F2 a second producer, so F2 can
  // be reached by two edges.
  s += trigger(1, 2, 1, 1) + trigger(2, 3, 2, 2) + trigger(3, 1, 3, 3) + trigger(4, 2, 4, 4);
  // F2 reads t1 from minute 1; the dependency is deleted at minute 5.
  s += "INSERT INTO dependencies VALUES (" + lit('Y', 1) + ", " + P + ", " + C + ", " + lit('D', 1) + ", " +
       lit('F', 2) + ", " + C + ", " + lit('F', 1) + ", " + lit('T', 1) + ", 'HEAD', 0, 'A', " + at_sql(1) + ", " + U +
       ", false);"
       "INSERT INTO dependencies VALUES (" +
       lit('Y', 2) + ", " + P + ", " + C + ", " + lit('D', 1) + ", " + lit('F', 2) + ", " + C + ", " + lit('F', 1) +
       ", " + lit('T', 1) + ", 'HEAD', 0, 'D', " + at_sql(5) + ", " + U + ", false);";
  // Two patches of F1's version, at minutes 1 and 3.
  for (int n = 1; n <= 2; ++n)
    s += "INSERT INTO function_patches VALUES (" + lit('W', n) + ", " + P + ", " + lit('V', 1) + ", " + lit('F', 1) +
         ", " + C + ", 'z', " + B + ", '{}', 'patch " + std::to_string(n) + "', " + at_sql(n == 1 ? 1 : 3) + ", " + U +
         ", 'A');";
  // An execution and the data versions of t1: N1 at 1, N2 and N3 at 2 (N3 the newer), N4 at 5.
  s += "INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on, "
       "triggered_by_id) VALUES (" +
       lit('E', 1) + ", " + P + ", " + C + ", " + lit('V', 1) + ", " + lit('F', 1) + ", now(), " + U +
       ");"
       "INSERT INTO transactions VALUES (" +
       lit('A', 1) + ", " + P + ", " + C + ", " + lit('E', 1) + ", 'F', 'k', now(), " + U + ", " + G + ");";
  // N2 and N3 share minute 2, so their order comes from the id, and N4 at minute 5 lies after the
  // minute 4 at which most version cases read.
  const int minutes[] = {1, 2, 2, 5};
  for (int n = 1; n <= 4; ++n)
    s += "INSERT INTO logical_table_data_versions VALUES (" + lit('N', n) + ", " + P + ", " + C + ", " + lit('E', 1) +
         ", " + lit('A', 1) + ", " + lit('T', 1) + ", NULL, NULL, false, " + at_sql(minutes[n - 1]) + ", " + U + ", " +
         G + ");";
  return s;
}

class Lookups : public ::testing::Test {
protected:
  // GoogleTest runs this once before the first test of the suite. The tests share the one catalog
  // and stay apart because what they write through with_db is rolled back.
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("lookups");
    catalog_.sql(seed());
  }

  // An owner connection that sees every project, in an open transaction.
  static asio::awaitable<std::unique_ptr<PgConnection>> open() {
    // The connection is handed out with its transaction already begun; with_db is what ends it. A
    // failed BEGIN throws, so that no body runs outside a transaction and leaves rows behind.
    auto c = co_await catalog_.connect();
    auto begun = co_await c->execute_script("BEGIN");
    if (!begun)
      throw std::runtime_error(begun.error().text);
    co_return c;
  }

  // Runs the body on such a connection; the transaction is rolled back.
  template <class T> static T with_db(std::function<asio::awaitable<T>(Db&)> body) {
    // An optional holds the answer because the coroutine below returns an int to run_async, and T
    // need not have a default value.
    std::optional<T> out;
    run_async([&]() -> asio::awaitable<int> {
      std::unique_ptr<PgConnection> c = co_await open();
      // The domain connection is made from a reference to the connection, so the connection is
      // declared first and outlives it.
      Db db(*c);
      // The body runs to its end before the rollback, so it sees its own writes, and so do the
      // transaction-wide counters some tests read. What it returns must be values, not views of
      // the connection's rows.
      out.emplace(co_await body(db));
      (void)co_await c->execute_script("ROLLBACK");
      // The rollback before this also ends a transaction that a failing statement has put into the
      // failed state, which is why a body may provoke SQL errors and simply return them.
      co_return 0;
    });
    // The coroutine has finished when run_async returns, so the optional is filled; an empty one
    // here would mean the body ended by throwing without run_async passing that on.
    return std::move(*out);
  }

  // One object for the whole class tree: the derived fixtures assign their own catalog to it. This
  // works because GoogleTest runs the tests of a suite together, so the Lookups tests further down
  // the file also run before another suite replaces the catalog.
  static inline qx::testing::TestCatalog catalog_;
};

// Stands for "no condition beyond the key and the time" in the calls that take an extra condition.
const std::optional<Sql> no_extra;

// Collects the events of the chunking target while it lives.
class ChunkingLog {
public:
  // The sink writes into the member stream, which is why the stream is declared before the sink
  // and is destroyed after it.
  ChunkingLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level and message with no time or thread, so the texts of two logs can be compared for
    // equality.
    sink_->set_pattern("%l %v");
    spdlog::logger& logger = qx::common::log_target(target);
    // The level found is kept and then lowered to trace, since a logger set to a higher level
    // would drop events before any sink saw them.
    previous_ = logger.level();
    logger.sinks().push_back(sink_);
    logger.set_level(spdlog::level::trace);
  }
  ~ChunkingLog() {
    spdlog::logger& logger = qx::common::log_target(target);
    // Takes out just the sink added by this object and puts the level back. Logs can therefore be
    // nested, as long as they are destroyed in the reverse order of their making, which scoped
    // objects are.
    std::erase(logger.sinks(), sink_);
    logger.set_level(previous_);
  }
  // A copy would share the sink, and the first of the two destroyed would detach it from the
  // logger while the other was still collecting.
  ChunkingLog(const ChunkingLog&) = delete;
  ChunkingLog& operator=(const ChunkingLog&) = delete;

  std::string text() const { return out_.str(); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
  static constexpr const char* target = "qx_queries::primitives::chunked";
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previous_ = spdlog::level::off;
};

// ---- lookups ---------------------------------------------------------------------------------------

TEST_F(Lookups, HistoricLookupTakesTheVersionInForceAndTestsOnlyIt) {
  // The cases read table 5, active from minute 0 and deleted at minute 3. The rule they pin down
  // is the order of two steps: first the newest version at or before the time is chosen, then the
  // state condition is tested on that one version.
  struct Case {
    std::string name;
    int minute;
    bool state;
    std::optional<std::string> status; // nothing: not found
  };
  // At minute 3 the newest version is the deleted one. With the condition the lookup finds
  // nothing; it does not fall back to the active version of minute 0. At minute 0 the version
  // defined in that very minute counts, so the bound is inclusive.
  const std::vector<Case> cases = {
      {"before_the_first_version", -1, false, std::nullopt},
      {"active_version", 2, true, "A"},
      {"defined_exactly_at_the_time", 0, true, "A"},
      {"newest_is_deleted_with_state_condition", 3, true, std::nullopt},
      {"newest_is_deleted_without_state_condition", 3, false, "D"},
  };
  for (const Case& c : cases) {
    auto found = with_db<Result<qx::records::TableDB>>([&](Db& db) -> asio::awaitable<Result<qx::records::TableDB>> {
      // An empty optional leaves the state untested, which is how the deleted version itself can
      // be read.
      const std::optional<Sql> state =
          c.state ? std::optional<Sql>(condition_sql(qx::schema::tables_not_deleted())) : std::nullopt;
      co_return co_await historic_select_by(db, versioned::tables, typed<TableId>('T', 5), at(c.minute), state);
    });
    if (c.status) {
      // ASSERT stops the test when the result holds no value, so the dereference on the next line
      // is reached only with a record present.
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message();
      EXPECT_EQ(code(found->status), *c.status) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      // A time before the first version and a version refused by its state give the same not-found
      // error, and its message names the entity as Table.
      EXPECT_EQ(found.error().code(), "SqlError::1001") << c.name;
      EXPECT_EQ(found.error().api_error(), qx::ApiError::NotFound) << c.name;
      EXPECT_EQ(found.error().message(), "[Table] The requested entity was not found") << c.name;
    }
  }
}

TEST_F(Lookups, SameTimeGoesToTheGreaterId) {
  auto found = with_db<Result<qx::records::TableDB>>([&](Db& db) -> asio::awaitable<Result<qx::records::TableDB>> {
    co_return co_await historic_select_by(db, versioned::tables, typed<TableId>('T', 6), at(0), no_extra);
  });
  ASSERT_TRUE(found.has_value());
  // Rows 61 and 62 are both defined at minute 0; the greater id, 62, carries the name six_b.
  EXPECT_EQ(found->name.str(), "six_b");
}

// The current lookup has no time bound but keeps the same two steps: the newest version is picked,
// then tested. For table 5 that is the deleted version, so with the condition nothing is found
// although an older active version exists.
TEST_F(Lookups, CurrentLookupReadsTheNewestVersion) {
  auto newest = with_db<Result<qx::records::TableDB>>([&](Db& db) -> asio::awaitable<Result<qx::records::TableDB>> {
    co_return co_await current_select_by(db, versioned::tables, typed<TableId>('T', 5), no_extra);
  });
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->status, TableStatus::Deleted);
  auto filtered = with_db<Result<qx::records::TableDB>>([&](Db& db) -> asio::awaitable<Result<qx::records::TableDB>> {
    const std::optional<Sql> state = condition_sql(schema::tables_not_deleted());
    co_return co_await current_select_by(db, versioned::tables, typed<TableId>('T', 5), state);
  });
  ASSERT_FALSE(filtered.has_value());
  EXPECT_EQ(filtered.error().code(), "SqlError::1001");
  auto missing = with_db<Result<qx::records::TableDB>>([&](Db& db) -> asio::awaitable<Result<qx::records::TableDB>> {
    // With no time given the lookup by an optional time reads current rows; table 99 has no
    // version, which gives the same error as a refused state.
    co_return co_await select_by_at(db, versioned::tables, typed<TableId>('T', 99), std::nullopt, no_extra);
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "SqlError::1001");
}

// A function or a table named in a collection given by its name is that collection's, where another
// collection of the project holds one of the same name; a collection of no such name has none.
TEST_F(Lookups, NamesInACollectionGivenByNameReadThatCollection) {
  using Function = qx::records::FunctionDBWithNames;
  using Table = qx::records::TableDBWithNames;
  // Strings of the form "collection:id", so one comparison shows both which collection was asked
  // and whose function or table came back.
  struct Found {
    std::vector<std::string> functions, tables;
    std::string missing;
  };
  auto found = with_db<Result<Found>>([&](Db& db) -> asio::awaitable<Result<Found>> {
    const std::string C2 = lit('C', 2);
    // A second collection with its own f1 and t1, under the ids numbered 91. Without it a lookup
    // that ignored the collection's name would still find the right rows. It is inserted inside
    // the test's transaction, so the other tests do not see it.
    const std::string other =
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, collection_type) VALUES (" +
        C2 + ", " + P + ", 'c2', '', now(), " + U + ", now(), " + U + ", " + G +
        ", 'F');"
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
        "defined_by_id, status, connector, connection, enabled) VALUES (" +
        lit('V', 91) + ", " + P + ", " + C2 + ", 'f1', '', 'P', '{}', " + lit('F', 91) + ", NULL, " + S +
        ", '/s', 'V1', " + B + ", 'x', " + at_sql(0) + ", " + U +
        ", 'A', NULL, NULL, true);"
        "INSERT INTO tables VALUES (" +
        lit('X', 91) + ", " + P + ", " + C2 + ", " + lit('T', 91) + ", 't1', " + lit('F', 91) + ", " + lit('V', 91) +
        ", 0, false, false, " + at_sql(0) + ", " + U + ", 'A', 'R');";
    if (auto seeded = co_await db.connection()->execute_script(other); !seeded)
      throw std::runtime_error(seeded.error().text);
    auto collection = [](const char* name) { return CollectionIdName(CollectionName::try_from(name).value()); };
    const FunctionIdName f1(FunctionName::try_from("f1").value());
    const TableIdName t1(TableName::try_from("t1").value());
    // A key turns into an SQL value, which for these ids is the text alternative; std::get would
    // throw for another one.
    auto id_text = [](const auto& key) { return std::get<std::string>(key_sql_value(key)); };
    Found out;
    for (const char* name : {"c1", "c2"}) {
      // The function is read twice, as it is now and as it was at minute 2, because the two are
      // built by different statements and both have to keep to the named collection.
      QX_CO_TRY(auto current, live_current_function(collection(name), f1));
      QX_CO_TRY(auto live, co_await fetch_one_of<Function>(db, "Function", current));
      QX_CO_TRY(auto then, function_not_deleted_at(collection(name), f1, at(2)));
      QX_CO_TRY(auto past, co_await fetch_one_of<Function>(db, "Function", then));
      out.functions.push_back(std::string(name) + ":" + id_text(live.function_id) + "," + id_text(past.function_id));
      QX_CO_TRY(auto table, live_current_table(collection(name), t1));
      QX_CO_TRY(auto row, co_await fetch_one_of<Table>(db, "Table", table));
      out.tables.push_back(std::string(name) + ":" + id_text(row.table_id));
    }
    QX_CO_TRY(auto none, live_current_function(collection("c3"), f1));
    // No collection is called c3, so the statement still builds and the fetch finds no row. The
    // result is kept as an error code and checked after the transaction has ended.
    auto absent = co_await fetch_one_of<Function>(db, "Function", none);
    out.missing = absent ? "found" : absent.error().code();
    co_return out;
  });
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->functions,
            (std::vector<std::string>{"c1:" + id('F', 1) + "," + id('F', 1), "c2:" + id('F', 91) + "," + id('F', 91)}));
  EXPECT_EQ(found->tables, (std::vector<std::string>{"c1:" + id('T', 1), "c2:" + id('T', 91)}));
  EXPECT_EQ(found->missing, "SqlError::1001");
}

// Keeps the order of the rows, since several tests compare it.
std::vector<std::string> names(const std::vector<qx::records::TableDBWithNames>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.name.str());
  return out;
}

// The key is a function while the rows are tables, so one key gives several rows. F1 outputs t1 at
// position 0 and t5 at position 1, and the expected {t5, t1} shows that the greater position comes
// first.
TEST_F(Lookups, HistoricListLookupByFunctionOrdersByParameterPosition) {
  struct Case {
    int minute;
    std::vector<std::string> tables;
  };
  // At minute 4 the newest version of t5 is its deletion, so the active condition drops the table;
  // at minute -1 nothing is defined and the answer is an empty list, not an error.
  const std::vector<Case> cases = {{2, {"t5", "t1"}}, {4, {"t1"}}, {-1, {}}};
  for (const Case& c : cases) {
    auto rows = with_db<Result<std::vector<qx::records::TableDBWithNames>>>(
        [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TableDBWithNames>>> {
          const std::vector<FunctionId> keys = {typed<FunctionId>('F', 1)};
          const std::optional<Sql> state = condition_sql(schema::tables_active());
          co_return co_await select_by_ids_at(db, versioned::tables_with_names, std::span<const FunctionId>(keys),
                                              std::optional<AtTime>(at(c.minute)), state);
        });
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(names(*rows), c.tables) << "minute " << c.minute;
  }
}

// The two dependency rows are versions of one dependency: active from minute 1, deleted at minute
// 5. At minute 6 the deleted version is the newest and fails the condition, and the older active
// one must not come back in its place.
TEST_F(Lookups, HistoricDependenciesDropThoseDeletedByTheTime) {
  for (auto [minute, count] : std::vector<std::pair<int, std::size_t>>{{0, 0}, {2, 1}, {6, 0}}) {
    auto rows = with_db<Result<std::vector<qx::records::DependencyDBWithNames>>>(
        [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::DependencyDBWithNames>>> {
          // F1 is read by F2 but reads nothing itself, so its key adds no row; a lookup that
          // matched the wrong end of the dependency would find one there.
          const std::vector<FunctionId> keys = {typed<FunctionId>('F', 2), typed<FunctionId>('F', 1)};
          const std::optional<Sql> state = condition_sql(schema::dependencies_with_names_active());
          co_return co_await historic_select_by_ids(db, versioned::dependencies_with_names,
                                                    std::span<const FunctionId>(keys), at(minute), state);
        });
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->size(), count) << "minute " << minute;
  }
}

// A statement carries at most 100 keys. The cases stand on both sides of that bound: 100 keys run
// as one statement with no warning, 101 as two with one.
TEST_F(Lookups, LongKeyListsRunInChunksInListOrder) {
  struct Case {
    std::size_t keys;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{2, false}, {100, false}, {101, true}, {250, true}}) {
    // t2 first, t1 last: each in its own chunk once the list is longer than one statement carries.
    std::vector<TableId> keys = {typed<TableId>('T', 2)};
    // The filler keys name tables that do not exist. With the first and last key they bring the
    // list to the wanted size: for 101 keys there are 99 of them, which leaves t1 alone in the
    // second chunk.
    for (std::size_t i = 2; i < c.keys; ++i)
      keys.push_back(typed<TableId>('T', 1000 + static_cast<int>(i)));
    keys.push_back(typed<TableId>('T', 1));
    // Made anew in each round, so a case is judged by its own events and not by the warning of a
    // longer list before it.
    ChunkingLog log;
    auto rows = with_db<Result<std::vector<qx::records::TableDBWithNames>>>(
        [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TableDBWithNames>>> {
          co_return co_await historic_select_by_ids(db, versioned::tables_with_names, std::span<const TableId>(keys),
                                                    at(2), no_extra);
        });
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // Chunks are answered in list order, so t2 comes before t1 when they fall into different
    // statements. Within one statement the statement's own order decides, not the list, so there
    // just the count is checked.
    if (c.keys > MAX_QUERY_PARAMS) { // chunk order
      EXPECT_EQ(names(*rows), (std::vector<std::string>{"t2", "t1"})) << c.keys;
    } else {
      EXPECT_EQ(rows->size(), 2u) << c.keys;
    }
    EXPECT_EQ(log.contains("Chunked query exceeded MAX_QUERY_PARAMS"), c.warned) << c.keys << log.text();
    // 250 keys make chunks of 100, 100 and 50.
    if (c.keys == 250) {
      EXPECT_TRUE(log.contains("entity=Table values=250 max=100 chunks=3")) << log.text();
    }
  }
  auto none = with_db<Result<std::vector<qx::records::TableDBWithNames>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TableDBWithNames>>> {
        // An empty list is an answer of no rows, not an error or a statement with an empty key
        // list failing in the database.
        const std::vector<TableId> keys;
        co_return co_await current_select_by_ids(db, versioned::tables_with_names, std::span<const TableId>(keys),
                                                 no_extra);
      });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The real keys spread over a list of the size (first, last, then the middle), the rest absent.
template <class K> std::vector<K> spread_keys(char kind, const std::vector<int>& real, std::size_t size) {
  // The list starts as keys that match nothing, numbered from 1000 up, and the real ones then
  // replace some of them, so the length stays as asked.
  std::vector<K> keys;
  for (std::size_t i = 0; i < size; ++i)
    keys.push_back(typed<K>(kind, 1000 + static_cast<int>(i)));
  // For a size of 250 the places are 0, 249, 125 and 83, so the real keys fall into the first,
  // third, second and first chunk. The four places differ for sizes from 4 up; with 3 two of them
  // would be the same and a real key would be lost.
  const std::size_t places[] = {0, size - 1, size / 2, size / 3};
  // Real keys beyond the fourth have no place and are left out.
  for (std::size_t i = 0; i < real.size() && i < std::size(places); ++i)
    keys[places[i]] = typed<K>(kind, real[i]);
  return keys;
}

// Row ids rather than names, because a row id tells two versions of the same table apart.
template <class R> std::vector<std::string> row_ids(const std::vector<R>& rows) {
  std::vector<std::string> out;
  for (const R& row : rows)
    out.push_back(std::get<std::string>(key_sql_value(row.id)));
  return out;
}

// The chunk statements can be sent one after another or together. Both ways must give the same
// rows in the same order, and a failure in the middle must fail the read as a whole.
TEST_F(Lookups, ChunkStatementsInOneRoundTripAnswerAsTheyDoOneByOne) {
  // 250 keys in three chunks: t2 in the first, t1 in the last, t5 in the second.
  std::vector<TableId> keys = {typed<TableId>('T', 2)};
  // Place 150 lies in the second chunk, places 100 to 199, so each chunk holds exactly one table
  // that exists and the order of the chunks shows in the names.
  for (int i = 1; i < 249; ++i)
    keys.push_back(typed<TableId>('T', i == 150 ? 5 : 1000 + i));
  keys.push_back(typed<TableId>('T', 1));
  using Rows = std::vector<records::TableDBWithNames>;
  // Gives the statements unrun, so that the same three can be sent in both ways.
  auto statements = historic_select_by_ids_statements<records::TableDBWithNames, TableId>(
      versioned::tables_with_names, std::span<const TableId>(keys), at(2), no_extra);
  ASSERT_TRUE(statements.has_value());
  ASSERT_EQ(statements->size(), 3u);
  const std::string_view entity = versioned::tables_with_names.history.entity;
  auto one_by_one = with_db<Result<Rows>>([&](Db& db) -> asio::awaitable<Result<Rows>> {
    Rows out;
    for (const SqlStatement& statement : *statements) {
      QX_CO_TRY(auto rows, co_await fetch_all_of<records::TableDBWithNames>(db, entity, statement));
      // Rows are appended statement by statement, which is the order the combined read has to
      // reproduce.
      out.insert(out.end(), rows.begin(), rows.end());
    }
    co_return out;
  });
  auto together = with_db<Result<Rows>>([&](Db& db) -> asio::awaitable<Result<Rows>> {
    co_return co_await records_of_chunks<records::TableDBWithNames>(db, entity,
                                                                    std::span<const SqlStatement>(*statements));
  });
  ASSERT_TRUE(one_by_one.has_value()) << one_by_one.error().message();
  ASSERT_TRUE(together.has_value()) << together.error().message();
  EXPECT_EQ(names(*together), (std::vector<std::string>{"t2", "t5", "t1"}));
  EXPECT_EQ(names(*together), names(*one_by_one));

  // A statement that fails between two good ones fails the read, under the entity's name.
  std::vector<SqlStatement> failing = {(*statements)[0], SqlStatement{"SELECT * FROM tables WHERE 1 / 0 = 1", {}},
                                       (*statements)[2]};
  auto failed = with_db<Result<Rows>>([&](Db& db) -> asio::awaitable<Result<Rows>> {
    co_return co_await records_of_chunks<records::TableDBWithNames>(db, entity, std::span<const SqlStatement>(failing));
  });
  ASSERT_FALSE(failed.has_value());
  // The entity handed to the read reaches the message, although the failing statement was not made
  // for that entity.
  EXPECT_TRUE(failed.error().message().starts_with("[Table]")) << failed.error().message();
}

TEST_F(Lookups, ColumnKeyedLookupsAnswerWhatChunkedLookupsAnswerInTheirOrder) {
  // The chunked lookups and the lookups that read only what their keys reach, of the same keys: the
  // same rows in the same order (ties of the order column included), and the same warning for a long
  // list.
  auto expect_like_chunks = [&]<class R, class K>(const Versioned<R>& v, const std::vector<K>& keys, int minute,
                                                  const std::optional<Sql>& extra, const std::string& label) {
    // The two lookups run under separate logs so that their warnings can be compared.
    ChunkingLog chunked_log;
    auto chunked = with_db<Result<std::vector<R>>>([&](Db& db) -> asio::awaitable<Result<std::vector<R>>> {
      co_return co_await historic_select_by_ids(db, v, std::span<const K>(keys), at(minute), extra);
    });
    // The text is taken before the second lookup runs. The first log is still attached then and
    // would collect the second lookup's events as well.
    const std::string chunked_warning = chunked_log.text();
    ChunkingLog reached_log;
    auto reached = with_db<Result<std::vector<R>>>([&](Db& db) -> asio::awaitable<Result<std::vector<R>>> {
      co_return co_await historic_select_by_column_ids(db, v, std::span<const K>(keys), at(minute), extra);
    });
    ASSERT_TRUE(chunked.has_value()) << label << ": " << chunked.error().message();
    ASSERT_TRUE(reached.has_value()) << label << ": " << reached.error().message();
    // Comparing the rows as ordered lists is deliberate: the order, ties included, is part of what
    // the two lookups must share.
    EXPECT_EQ(row_ids(*reached), row_ids(*chunked)) << label;
    EXPECT_EQ(reached_log.text(), chunked_warning) << label;
  };
  const std::optional<Sql> active_tables = condition_sql(schema::tables_active());
  const std::optional<Sql> active_dependencies = condition_sql(schema::dependencies_with_names_active());
  // The sizes are a list of real keys alone, a full statement, one key more than that, and three
  // chunks.
  for (const std::size_t size : {std::size_t{4}, MAX_QUERY_PARAMS, MAX_QUERY_PARAMS + 1, std::size_t{250}}) {
    const std::string n = " of " + std::to_string(size);
    // For the size 4 the lists hold no absent key: the tables come out as T2, T6, T5, T1. The ids
    // are out of order in the list, so a lookup that answered in key order by chance would be
    // noticed.
    const auto tables = spread_keys<TableId>('T', {2, 1, 5, 6}, size);
    const auto functions = spread_keys<FunctionId>('F', {1, 2, 3, 4}, size);
    // Keyed by the entity's own key, with and without a state condition, before and after t5's deletion.
    for (const int minute : {2, 4}) {
      // Minute 2 sees t5 active and minute 4 sees it deleted. The first call has no condition and
      // keeps the deleted version, the second has one and drops it.
      expect_like_chunks(versioned::tables, tables, minute, no_extra, "tables" + n);
      expect_like_chunks(versioned::tables_with_names, tables, minute, active_tables, "active tables" + n);
    }
    expect_like_chunks(versioned::functions_with_names, functions, 2, no_extra, "functions" + n);
    // Keyed by another column than the entity's: the tables and the dependencies of functions.
    expect_like_chunks(versioned::tables_with_names, functions, 2, active_tables, "output tables" + n);
    // Minute 0 lies before the dependency, 2 within its life and 6 after its deletion, so the two
    // lookups are also compared where the right answer is empty.
    for (const int minute : {0, 2, 6})
      expect_like_chunks(versioned::dependencies_with_names, functions, minute, active_dependencies,
                         "dependencies" + n);
  }
  auto none = with_db<Result<std::vector<qx::records::TableDBWithNames>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TableDBWithNames>>> {
        const std::vector<FunctionId> keys;
        co_return co_await historic_select_by_column_ids(db, versioned::tables_with_names,
                                                         std::span<const FunctionId>(keys), at(2), no_extra);
      });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The values travel as one PostgreSQL array text, in which commas, quotes, backslashes and braces
// have a meaning of their own and have to be quoted to come back unchanged.
TEST_F(Lookups, TextArraysCarryAnyTextAsOneBoundValue) {
  const std::vector<SqlValue> values = {SqlValue(std::string("plain")),
                                        SqlValue(std::string("a,b")),
                                        SqlValue(std::string("q\"uote")),
                                        SqlValue(std::string("back\\slash")),
                                        SqlValue(std::string("{braces} and spaces")),
                                        SqlValue(std::string("")),
                                        SqlValue(std::string("NULL")),
                                        SqlValue(SqlNull{})};
  auto got =
      with_db<Result<std::vector<std::string>>>([&](Db& db) -> asio::awaitable<Result<std::vector<std::string>>> {
        Select elements, select;
        // The array is unnested into rows by an inner select, so the elements come back one to a
        // row as the database understood them.
        elements.column(call("unnest", {text_array(values)}), "v");
        select.column(Sql("COALESCE(") + Sql::ident("v") + ", '<none>')", "v").from(elements, "e");
        const SqlStatement statement = select.statement();
        // One parameter for eight values. EXPECT can be used inside a coroutine; ASSERT holds a
        // plain return, which a coroutine does not allow.
        EXPECT_EQ(statement.params.size(), 1u);
        co_return co_await fetch_scalars_of<std::string>(db, "Value", statement);
      });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"plain", "a,b", "q\"uote", "back\\slash", "{braces} and spaces", "", "NULL",
                                            "<none>"}));
}

// The key's type decides the column that is searched: an execution id finds that execution's
// transactions, a role name finds a role.
TEST_F(Lookups, ByKeyStepAndLiveLookupListNewestFirstAndRefuseUnmappedKeys) {
  auto transactions = with_db<Result<std::vector<qx::records::TransactionDB>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TransactionDB>>> {
        co_return co_await by_key_step(db, live::transactions, typed<ExecutionId>('E', 1));
      });
  ASSERT_TRUE(transactions.has_value()) << transactions.error().message();
  ASSERT_EQ(transactions->size(), 1u);
  EXPECT_EQ(transactions->front().id.text(), id('A', 1));
  auto none = with_db<Result<std::vector<qx::records::TransactionDB>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TransactionDB>>> {
        // Execution 2 has no transactions, and the step answers with an empty list where the
        // lookups of a single record give a not-found error.
        co_return co_await by_key_step(db, live::transactions, typed<ExecutionId>('E', 2));
      });
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto by_name = with_db<Result<std::vector<qx::records::RoleDB>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::RoleDB>>> {
        co_return co_await live_select_by(db, live::roles, RoleName::from_stored("sys_admin"));
      });
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
  ASSERT_EQ(by_name->size(), 1u);
  EXPECT_EQ((*by_name)[0].name.str(), "sys_admin");

  auto unmapped = with_db<Result<std::vector<qx::records::RoleDB>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::RoleDB>>> {
        // Roles have no column for an execution id. The refusal is an error of its own, 5001, so
        // that a wrong key type is not mistaken for a key without rows.
        co_return co_await live_select_by(db, live::roles, typed<ExecutionId>('E', 1));
      });
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().code(), "SqlError::5001");
  EXPECT_EQ(unmapped.error().message(),
            "Type with name '&qx_objects::types::basic::id::ExecutionId' was not found in 'roles'");
}

TEST_F(Lookups, ChunkedUpdatesAndInsertsSumEveryChunk) {
  // The results are carried out of the transaction as plain numbers, because the rows themselves
  // are gone after the rollback.
  struct Outcome {
    std::uint64_t updated = 0, inserted = 0, sessions = 0;
    std::string mismatch;
  };
  auto outcome = with_db<Result<Outcome>>([&](Db& db) -> asio::awaitable<Result<Outcome>> {
    Outcome out;
    // 150 keys, t1 in the first chunk and t2 in the second: one row of each is renamed.
    std::vector<TableId> keys = {typed<TableId>('T', 1)};
    // One key before and one after these 148 make 150, so t1 is in the first statement and t2 in
    // the second. The expected total of 2 is one row from each, which a count taken from the last
    // chunk alone would miss.
    for (int i = 0; i < 148; ++i)
      keys.push_back(typed<TableId>('T', 2000 + i));
    keys.push_back(typed<TableId>('T', 2));
    Update rename(relations::tables.name);
    // The new name is an SQL expression over the old one, not a bound value.
    rename.set("name", Sql("name || '_x'"));
    QX_CO_TRY(auto updated, co_await chunked_update(db, relations::tables, rename, std::span<const TableId>(keys)));
    out.updated = updated;

    // 150 sessions of the administrator: two statements.
    const UserId admin = UserId::parse(std::string(qx::schema::admin_user_id)).value();
    std::vector<ValueRow> rows;
    // The tokens are new for each row, so the 150 rows do not clash on their ids and none replaces
    // another.
    for (int i = 0; i < 150; ++i) {
      const records::SessionDB session{AccessTokenId::new_id(), RefreshTokenId::new_id(), admin, at(0), at(60), at(0),
                                       SessionStatus::Active};
      rows.push_back(record_values(session));
    }
    QX_CO_TRY(auto inserted, co_await chunked_insert(db, relations::sessions.entity, relations::sessions.name,
                                                     relations::sessions.columns, std::span<const ValueRow>(rows)));
    out.inserted = inserted;
    // Counted inside the same transaction, so the rows just inserted are visible. The expected 150
    // also relies on the catalog holding no session beforehand.
    const SqlStatement count_sessions{"SELECT count(*) FROM sessions", {}};
    auto count = co_await fetch_optional_scalar<std::int64_t>(db, count_sessions);
    out.sessions = static_cast<std::uint64_t>(count.value().value_or(0));

    // Six values for the seven columns of a session. The mismatch is found while the statement is
    // built, with its own code, 5002.
    std::vector<ValueRow> short_row = {ValueRow(6, SqlValue(std::string("x")))};
    auto refused = co_await chunked_insert(db, relations::sessions.entity, relations::sessions.name,
                                           relations::sessions.columns, std::span<const ValueRow>(short_row));
    out.mismatch = refused ? "" : refused.error().code() + " " + refused.error().message();
    co_return out;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->updated, 2u);
  EXPECT_EQ(outcome->inserted, 150u);
  EXPECT_EQ(outcome->sessions, 150u);
  EXPECT_EQ(outcome->mismatch, "SqlError::5002 Error building SQL Query: Columns and values length mismatch: 7 != 6");
}

// A login checks its user outside the write and stores its session only while the user's row still
// holds what it checked; any change of the row stores nothing, so the login reads it again.
TEST_F(Lookups, ASessionOfAnUnchangedUserIsStoredOnlyWhileItsUserIsUnchanged) {
  // Every case but the first changes one column of the user after it was read, and each of those
  // changes must make the insert store no row.
  struct Case {
    const char* change; // the change of the administrator's row after it was read, or none
    std::uint64_t stored;
  };
  const std::vector<Case> cases = {{"", 1},
                                   {"password_hash = password_hash || 'x'", 0},
                                   {"enabled = false", 0},
                                   {"password_must_change = true", 0},
                                   {"name = 'someone else'", 0}};
  for (const Case& c : cases) {
    auto stored = with_db<Result<std::uint64_t>>([&](Db& db) -> asio::awaitable<Result<std::uint64_t>> {
      QX_CO_TRY(auto named, users_named(UserName::try_from("admin").value()));
      QX_CO_TRY(auto admin, co_await fetch_optional_of<records::UserDB>(db, relations::users.entity, named));
      if (!admin)
        co_return std::unexpected(qx::QxError::from_sql_error(SqlError::query_error("no administrator")));
      // Enabled, with no change due, as a login that got this far saw it; then the change.
      const SqlStatement checkable{"UPDATE users SET enabled = true, password_must_change = false WHERE name = 'admin'",
                                   {}};
      QX_CO_CHECK(co_await execute_of(db, relations::users.entity, checkable));
      // The record was read before that update, so the two fields are set by hand to what the row
      // now holds. Without this the case with no change could differ from the row and store
      // nothing.
      admin->enabled = UserEnabled(true);
      admin->password_must_change = PasswordMustChange(false);
      // An empty change skips the update, which leaves the record and the row equal.
      if (*c.change != '\0') {
        const SqlStatement change{std::string("UPDATE users SET ") + c.change + " WHERE name = 'admin'", {}};
        QX_CO_CHECK(co_await execute_of(db, relations::users.entity, change));
      }
      const records::SessionDB session{
          AccessTokenId::new_id(), RefreshTokenId::new_id(), admin->id, at(0), at(60), at(0), SessionStatus::Active};
      // The statement takes the user as it was checked and compares it with the row when it runs,
      // so check and insert are one statement with no gap between them.
      QX_CO_TRY(auto insert, insert_session_of_unchanged_user(session, *admin));
      QX_CO_TRY(auto inserted, co_await execute_of(db, relations::sessions.entity, insert));
      const SqlStatement count{"SELECT count(*) FROM sessions WHERE access_token_id = $1",
                               {SqlValue(session.access_token_id.to_text())}};
      auto rows = co_await fetch_optional_scalar<std::int64_t>(db, count);
      // The number of rows told by the insert is checked against a count of the session's row. A
      // count that is missing becomes -1, which no told number equals.
      if (!rows || rows->value_or(-1) != static_cast<std::int64_t>(inserted))
        co_return std::unexpected(
            qx::QxError::from_sql_error(SqlError::query_error("the count of rows stored is not the one told")));
      co_return inserted;
    });
    ASSERT_TRUE(stored.has_value()) << c.change << ": " << stored.error().message();
    EXPECT_EQ(*stored, c.stored) << c.change;
  }
}

// The connection keeps a statement's plan from its first calls: a chunked update first run while its
// table held a few rows must not scan the whole table for every chunk once the table has grown (a
// fan-out's attempts and workers, updated a tick's batch at a time while thousands of them are made).
TEST_F(Lookups, AChunkedUpdateKeepsToTheKeysIndexAsItsTableGrows) {
  // The start value -1 means the counter was not read; the first expectation below refuses it, so
  // that two failed reads cannot pass as equal.
  struct Scans {
    std::int64_t before = -1, after = -1;
  };
  auto scans = with_db<Result<Scans>>([&](Db& db) -> asio::awaitable<Result<Scans>> {
    const UserId admin = UserId::parse(std::string(qx::schema::admin_user_id)).value();
    auto sessions = [&](int count) {
      std::vector<ValueRow> rows;
      std::vector<AccessTokenId> ids;
      for (int i = 0; i < count; ++i) {
        const records::SessionDB session{AccessTokenId::new_id(), RefreshTokenId::new_id(), admin, at(0), at(60), at(0),
                                         SessionStatus::Active};
        ids.push_back(session.access_token_id);
        rows.push_back(record_values(session));
      }
      // Rows and ids are in the same order, so a span of the ids picks the matching sessions.
      return std::pair(std::move(rows), std::move(ids));
    };
    Update expire(relations::sessions.name);
    expire.set("status", to_sql_value(SessionStatus::InactiveLogout));
    // Three rows are what the database sees while it settles on a plan, and on so small a table a
    // full scan looks cheap.
    auto [few, few_ids] = sessions(3);
    QX_CO_CHECK(co_await chunked_insert(db, relations::sessions.entity, relations::sessions.name,
                                        relations::sessions.columns, std::span<const ValueRow>(few)));
    // More calls than the database plans afresh before it keeps one plan for the statement.
    for (int call = 0; call < 8; ++call)
      QX_CO_CHECK(co_await chunked_update(db, relations::sessions, expire,
                                          std::span<const AccessTokenId>(few_ids).subspan(call % 3, 1)));
    // The table grows more than a thousandfold on the same connection, so a plan kept from the
    // small table is still the one in use.
    auto [many, many_ids] = sessions(5000);
    QX_CO_CHECK(co_await chunked_insert(db, relations::sessions.entity, relations::sessions.name,
                                        relations::sessions.columns, std::span<const ValueRow>(many)));
    // This view counts for the current transaction, so other connections do not disturb the
    // numbers, and the counts before and after the update differ by the scans in between.
    const SqlStatement scanned{"SELECT seq_scan FROM pg_stat_xact_user_tables WHERE relid = 'sessions'::regclass", {}};
    Scans out;
    QX_CO_TRY(auto before, co_await fetch_optional_scalar<std::int64_t>(db, scanned));
    out.before = before.value_or(-1);
    QX_CO_TRY(auto updated, co_await chunked_update(db, relations::sessions, expire,
                                                    std::span<const AccessTokenId>(many_ids).first(50)));
    // An update that missed its rows could leave the scan count unchanged too, so the count of
    // rows is checked first.
    if (updated != 50)
      co_return std::unexpected(qx::QxError::from_sql_error(SqlError::query_error("not every session was updated")));
    QX_CO_TRY(auto after, co_await fetch_optional_scalar<std::int64_t>(db, scanned));
    out.after = after.value_or(-1);
    co_return out;
  });
  ASSERT_TRUE(scans.has_value()) << scans.error().message();
  EXPECT_GE(scans->before, 0);
  // Equal counts mean that the update of 50 keys began no sequential scan of the table.
  EXPECT_EQ(scans->after, scans->before);
}

// The first chunk succeeds and the second fails, and the result must be the failure, not the sum
// so far. The list is t1, 99 absent keys and t2, so t2 is alone in the second statement.
TEST_F(Lookups, AFailingChunkEndsTheUpdateWithItsFailure) {
  auto updated = with_db<Result<std::uint64_t>>([&](Db& db) -> asio::awaitable<Result<std::uint64_t>> {
    // t1's row takes the new id in the first chunk; t2's row cannot take it too in the second.
    std::vector<TableId> keys = {typed<TableId>('T', 1)};
    for (int i = 0; i < 99; ++i)
      keys.push_back(typed<TableId>('T', 3000 + i));
    keys.push_back(typed<TableId>('T', 2));
    Update reuse(relations::tables.name);
    // A row id is unique, so the same new id can be given to one row but not to a second.
    reuse.set("id", SqlValue(id('X', 999)));
    co_return co_await chunked_update(db, relations::tables, reuse, std::span<const TableId>(keys));
  });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().code(), "SqlError::0002");
  EXPECT_TRUE(updated.error().message().starts_with("[Table] A record with this value already exists"))
      << updated.error().message();
}

// The link joins an existing user to a role that is not there. The database refuses it, and the
// refusal comes back as an input error with its own code, not as a general failure.
TEST_F(Lookups, RefusedWritesNameTheirEntity) {
  auto duplicate = with_db<Result<std::uint64_t>>([&](Db& db) -> asio::awaitable<Result<std::uint64_t>> {
    const UserId admin = UserId::parse(std::string(qx::schema::admin_user_id)).value();
    const records::UserRoleDB link{
        typed<UserRoleId>('K', 8), admin, typed<RoleId>('Q', 99), at(0), admin, Fixed(false)};
    QX_CO_TRY(auto statement, insert_user_role(link));
    co_return co_await qx::database::execute_of(db, "User Role", statement);
  });
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code(), "SqlError::0003"); // the role does not exist
  EXPECT_EQ(duplicate.error().api_error(), qx::ApiError::InputError);
}

// Compares the lookup for one key with the lookup for a list of keys. The patches of V1 are set at
// minutes 1 and 3, so minute 0 gives none, 2 the first and 3 already the second.
TEST_F(Lookups, LatestRowOfEachKeyAtTheTime) {
  struct Case {
    int minute;
    std::vector<std::string> descriptions;
  };
  for (const Case& c : std::vector<Case>{{0, {}}, {2, {"patch 1"}}, {3, {"patch 2"}}}) {
    auto one = with_db<Result<std::optional<qx::records::FunctionPatchDB>>>(
        [&](Db& db) -> asio::awaitable<Result<std::optional<qx::records::FunctionPatchDB>>> {
          co_return co_await latest_at(db, history::function_patches, typed<FunctionVersionId>('V', 1), at(c.minute));
        });
    ASSERT_TRUE(one.has_value()) << one.error().message();
    auto each = with_db<
        Result<std::vector<qx::records::FunctionPatchDB>>>([&](Db& db)
                                                               -> asio::awaitable<
                                                                   Result<std::vector<qx::records::FunctionPatchDB>>> {
      // V2 has no patches, and it adds nothing to the answer, neither an error nor an empty entry.
      // That is why both lookups can share one list of expected descriptions.
      const std::vector<FunctionVersionId> keys = {typed<FunctionVersionId>('V', 2), typed<FunctionVersionId>('V', 1)};
      co_return co_await latest_of_each_at(db, history::function_patches, std::span<const FunctionVersionId>(keys),
                                           at(c.minute));
    });
    ASSERT_TRUE(each.has_value()) << each.error().message();
    std::vector<std::string> found;
    // No row is an empty optional here, not an error as in the lookups by key.
    if (*one)
      found.push_back((*one)->description.str());
    EXPECT_EQ(found, c.descriptions) << "minute " << c.minute;
    found.clear();
    for (const auto& patch : *each)
      found.push_back(patch.description.str());
    EXPECT_EQ(found, c.descriptions) << "minute " << c.minute;
  }
}

// The newest pointer of each of 250 data versions in one statement against the statements it stands
// for, written out here: for each hundred keys, the versions' pointers ranked newest first (by time,
// then id) at the time, the first of each. Some versions have two pointers at one time, an older one
// of a greater id, one set after the time; every fifth has none before the time but that older one.
// The chunks give their rows chunk after chunk, each in time order, and the one statement all in
// time order: the keys, given out of time order, spread the times over the chunks, so the chunks'
// rows are merged by time before they are compared (no two versions' newest pointers share a time).
TEST_F(Lookups, NewestPointersOfAKeyListAreThoseTheChunksOfAHundredKeysFind) {
  // The times of this test are seconds after 01:00, and the text is left open so that a number of
  // seconds can be joined to it.
  const std::string base = "('2026-01-01 01:00:00+00'::timestamptz + interval '";
  auto pointer = [&](int id_n, int version_n, const std::string& status, int seconds) {
    return "(" + lit('O', id_n) + ", " + P + ", " + lit('N', version_n) + ", '" + status + "', NULL, " + base +
           std::to_string(seconds) + " seconds'), " + U + ", 'IM')";
  };
  std::string versions, pointers;
  // Version 14 shows the rules together: one pointer after the time, two at 14 seconds with ids
  // 1014 and 5014, and one at -14 seconds with id 13014. The answer is 5014, since time decides
  // first and the id only between equal times.
  for (int i = 1; i <= 250; ++i) {
    versions += std::string(i == 1 ? "" : ", ") + "(" + lit('N', 100 + i) + ", " + P + ", " + C + ", " + lit('E', 1) +
                ", " + lit('A', 1) + ", " + lit('T', 7) + ", NULL, NULL, false, " + at_sql(0) + ", " + U + ", " + G +
                ")";
    pointers += std::string(i == 1 ? "" : ", ") + pointer(9000 + i, 100 + i, "V", 100000);
    if (i % 5 != 0)
      pointers += ", " + pointer(1000 + i, 100 + i, "P", i);
    if (i % 2 == 0 && i % 5 != 0)
      pointers += ", " + pointer(5000 + i, 100 + i, "B", i);
    // These have the greatest id of their version but the oldest time, so a lookup that ranked by
    // id first would pick them wrongly. For versions 35, 70 and on to 245 they are the one pointer
    // before the time, and there they are the answer.
    if (i % 7 == 0)
      pointers += ", " + pointer(13000 + i, 100 + i, "V", -i);
  }
  // Written outside with_db, so these rows stay in the shared catalog. They belong to table 7,
  // which keeps them out of the tests that read the data versions of table 1.
  catalog_.sql("INSERT INTO logical_table_data_versions VALUES " + versions +
               "; INSERT INTO logical_table_data_version_pointers VALUES " + pointers + ";");
  std::vector<LogicalTableDataVersionId> keys;
  for (int j = 0; j < 250; ++j)
    keys.push_back(typed<LogicalTableDataVersionId>('N', 100 + (j * 37) % 250 + 1));
  // The same instant in milliseconds and as SQL: one hour to the base and 5000 seconds more. It
  // lies after the pointers at up to 249 seconds and before those at 100000.
  const AtTime when = AtTime::from_millis(1767225600000LL + 3600000LL + 5000000LL).value();
  const std::string when_sql = base + "5000 seconds')";

  using Pointer = records::LogicalTableDataVersionPointerDB;
  auto reference = with_db<Result<std::vector<Pointer>>>([&](Db& db) -> asio::awaitable<Result<std::vector<Pointer>>> {
    const std::string columns =
        "id, project_id, logical_table_data_version_id, status, physical_table_data_version_id, set_on, set_by_id, "
        "reason";
    std::vector<Pointer> out;
    for (std::size_t start = 0; start < keys.size(); start += 100) {
      // The reference ranks the pointers of each version after the time filter has been applied,
      // and keeps rank 1. Ranking before the filter would give rank 1 to the late pointers and
      // lose the versions.
      SqlStatement chunk{"WITH ranked AS (SELECT " + columns +
                             ", ROW_NUMBER() OVER (PARTITION BY logical_table_data_version_id ORDER BY set_on DESC, "
                             "id DESC) AS rn FROM logical_table_data_version_pointers WHERE "
                             "logical_table_data_version_id IN (",
                         {}};
      for (std::size_t i = start; i < std::min(keys.size(), start + 100); ++i) {
        // Each key is bound and its place number is taken from the list after the push, so the
        // numbers start from $1 in each chunk.
        chunk.params.push_back(SqlValue(std::string(keys[i].text())));
        chunk.text += (i == start ? "$" : ", $") + std::to_string(chunk.params.size());
      }
      chunk.text += ") AND set_on <= " + when_sql + ") SELECT " + columns + " FROM ranked WHERE rn = 1 ORDER BY set_on";
      QX_CO_TRY(auto rows, co_await qx::database::fetch_all_of<Pointer>(db, "Pointer", chunk));
      out.insert(out.end(), rows.begin(), rows.end());
    }
    co_return out;
  });
  auto answered = with_db<Result<std::vector<Pointer>>>([&](Db& db) -> asio::awaitable<Result<std::vector<Pointer>>> {
    co_return co_await latest_of_key_list_at(db, history::logical_table_data_version_pointers,
                                             std::span<const LogicalTableDataVersionId>(keys), when);
  });
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  auto texts = [](const std::vector<Pointer>& rows) {
    std::vector<std::string> out;
    for (const Pointer& p : rows)
      out.push_back(std::get<std::string>(key_sql_value(p.id)) + " " +
                    std::string(p.logical_table_data_version_id.text()) + " " + std::string(code(p.status)) + " " +
                    std::to_string(p.set_on.millis()));
    return out;
  };
  // Guards the test itself: if the chunks' rows already were in time order, sorting them would
  // prove nothing about the order of the single statement.
  EXPECT_NE(texts(*answered), texts(*reference)); // the chunks' order is not the time order
  std::stable_sort(reference->begin(), reference->end(),
                   [](const Pointer& a, const Pointer& b) { return a.set_on < b.set_on; });
  // Of 250 versions, 200 are no multiple of 5 and have a pointer before the time. Of the other 50,
  // the 7 multiples of 35 have just the old one, which makes 207.
  EXPECT_EQ(reference->size(), 207U); // none for 43 of the 50 with no pointer before the time
  EXPECT_EQ(texts(*answered), texts(*reference));
}

// ---- data versions ---------------------------------------------------------------------------------

std::vector<std::string> version_ids(const std::vector<DataVersionRow>& rows) {
  // Ids in the order of the rows, so that a test can check the order or sort them itself.
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(std::string(r.id.text()));
  return out;
}

// At minute 4 the versions of t1 are N1, N2 and N3 from oldest to newest, with N3 above N2 by its
// id. HEAD counts back from N3 and INITIAL counts forward from N1.
TEST_F(Lookups, DataVersionsFollowTheExpressionAtTheTime) {
  const std::string n1 = id('N', 1), n2 = id('N', 2), n3 = id('N', 3), n4 = id('N', 4);
  struct Case {
    std::string expression;
    int minute;
    std::vector<std::string> ids; // in order for ranges
    bool ordered;
  };
  // A step past either end gives no rows, and so does a range that runs backwards or starts at an
  // unknown version; none of these is an error. A range includes both ends and lists the oldest
  // first.
  const std::vector<Case> cases = {
      {"", 4, {n3}, true},
      {"HEAD", 6, {n4}, true},
      {"HEAD~1", 4, {n2}, true},
      {"HEAD^^", 4, {n1}, true},
      {"HEAD~3", 4, {}, true},
      {"INITIAL", 4, {n1}, true},
      {"INITIAL^", 4, {n2}, true},
      {"INITIAL~5", 4, {}, true},
      {n2, 4, {n2}, true},
      {n4, 4, {}, true}, // triggered after the time
      {"INITIAL..HEAD", 4, {n1, n2, n3}, true},
      {"HEAD~1..HEAD", 4, {n2, n3}, true},
      {"HEAD..HEAD~1", 4, {}, true},
      {n1 + ".." + n3, 4, {n1, n2, n3}, true},
      {id('N', 9) + "..HEAD", 4, {}, true},
      {"HEAD," + n1, 4, {n1, n3}, false},
  };
  for (const Case& c : cases) {
    auto rows = with_db<Result<std::vector<DataVersionRow>>>(
        [&](Db& db) -> asio::awaitable<Result<std::vector<DataVersionRow>>> {
          const TableVersions versions = parse_versions_expression(c.expression).value();
          co_return co_await select_table_data_versions(db, typed<TableId>('T', 1), at(c.minute), versions);
        });
    ASSERT_TRUE(rows.has_value()) << c.expression << ": " << rows.error().message();
    auto ids = version_ids(*rows);
    // A list of versions promises no order, so its ids are sorted to match the expected ones,
    // which are written in ascending order.
    if (!c.ordered)
      std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.expression;
  }
  auto first = with_db<Result<std::optional<DataVersionRow>>>(
      [&](Db& db) -> asio::awaitable<Result<std::optional<DataVersionRow>>> {
        // A range given to the lookup of a single version still yields one row. The test asks that
        // there is one and leaves open which.
        const TableVersions versions = parse_versions_expression("INITIAL..HEAD").value();
        co_return co_await select_table_data_version(db, typed<TableId>('T', 1), at(4), versions);
      });
  ASSERT_TRUE(first.has_value() && first->has_value());
}

// Rewrites a version as its distance from the newest at the time: with three versions at minute 4,
// N1 is two steps behind N3 and becomes HEAD~2.
TEST_F(Lookups, DataVersionAsHeadOrNotFound) {
  struct Case {
    std::string version;
    std::optional<std::string> head;
  };
  // The last two cases ask for a step before the first version and for N4, which is set at minute
  // 5. Here a version that is not found is an error, and the message repeats the version as it was
  // asked for.
  const std::vector<Case> cases = {{id('N', 1), "HEAD~2"},
                                   {"INITIAL^", "HEAD~1"},
                                   {"HEAD", "HEAD"},
                                   {"HEAD~3", std::nullopt},
                                   {id('N', 4), std::nullopt}};
  for (const Case& c : cases) {
    auto head = with_db<Result<Version>>([&](Db& db) -> asio::awaitable<Result<Version>> {
      const Version version = parse_version(c.version).value();
      co_return co_await table_data_version_as_head(db, typed<TableId>('T', 1), at(4), version);
    });
    if (c.head) {
      ASSERT_TRUE(head.has_value()) << c.version << ": " << head.error().message();
      EXPECT_EQ(head->to_string(), *c.head) << c.version;
    } else {
      ASSERT_FALSE(head.has_value()) << c.version;
      EXPECT_EQ(head.error().code(), "VersionResolverError::0000");
      EXPECT_EQ(head.error().message(),
                "Could not find the following logical table data versions: [" + c.version + "]");
    }
  }
  auto refused =
      with_db<Result<std::vector<DataVersionRow>>>([&](Db& db) -> asio::awaitable<Result<std::vector<DataVersionRow>>> {
        // A request for a new version names nothing stored, so the lookup refuses it with an error
        // instead of answering with an empty list.
        const TableVersions versions{TableVersions::New{}};
        co_return co_await select_table_data_versions(db, typed<TableId>('T', 1), at(4), versions);
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "SqlError::5003");
}

// ---- walks -----------------------------------------------------------------------------------------

std::vector<std::string> trigger_ids(const std::vector<qx::records::TriggerDBWithNames>& rows) {
  // The triggers' own ids, R n, not the ids of their rows, Z n.
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.trigger_id.to_text());
  return out;
}

// No value means no limit and 0 means that direction is not walked: depths(0, {}) goes downstream
// as far as it can, depths(1, 0) one step upstream. The last argument lets a walk start at a
// function that its conditions would refuse.
RecursionOptions depths(std::optional<std::uint32_t> up, std::optional<std::uint32_t> down, bool override = false) {
  return RecursionOptionsV1{up, down, override};
}

TEST_F(Lookups, TriggerWalksFollowDepthsAndStopOnCycles) {
  const std::string r1 = id('R', 1), r2 = id('R', 2), r3 = id('R', 3), r4 = id('R', 4);
  // The edges are F1 to F2 (r1), F2 to F3 (r2), F3 to F1 (r3) and F4 to F2 (r4). Case by case, the
  // expected list is the set of edges followed, in the order of row ids and not of the walk.
  struct Case {
    std::string name;
    int start;
    RecursionOptions options;
    StartFunctions functions;
    int minute;
    std::vector<std::string> triggers; // newest row id first
  };
  // Upstream from F1 the walk takes r3 to F3, r2 to F2 and r4 to F4, and leaves out r1, which
  // would lead back to F1. Downstream leaves out r3 for the same reason. Walking both ways gives
  // all four, since each direction supplies the edge the other drops.
  const std::vector<Case> cases = {
      {"cycle_both_ways", 1, depths({}, {}), StartFunctions::Active, 2, {r4, r3, r2, r1}},
      {"downstream_depth_1", 1, depths(0, 1), StartFunctions::Active, 2, {r1}},
      {"downstream_depth_2", 1, depths(0, 2), StartFunctions::Active, 2, {r2, r1}},
      // The edge back to the start would reach a function already on the path: the branch ends.
      {"downstream_unbounded_cycle", 1, depths(0, {}), StartFunctions::Active, 2, {r2, r1}},
      {"upstream_unbounded_cycle", 1, depths({}, 0), StartFunctions::Active, 2, {r4, r3, r2}},
      {"upstream_depth_1", 1, depths(1, 0), StartFunctions::Active, 2, {r3}},
      {"no_direction", 1, depths(0, 0), StartFunctions::Active, 2, {}},
      {"before_the_triggers", 1, depths({}, {}), StartFunctions::Active, 0, {}},
      {"disabled_start_passes_when_active_is_enough", 4, depths(0, 1), StartFunctions::Active, 2, {r4}},
      {"disabled_start_blocked", 4, depths(0, 1), StartFunctions::ActiveEnabled, 2, {}},
      {"disabled_start_with_override", 4, depths(0, 1, true), StartFunctions::ActiveEnabled, 2, {r4}},
  };
  for (const Case& c : cases) {
    auto rows = with_db<Result<std::vector<qx::records::TriggerDBWithNames>>>(
        [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TriggerDBWithNames>>> {
          const FunctionOrTable start{typed<FunctionId>('F', c.start)};
          co_return co_await walk_triggers_step(db, at(c.minute), start, c.options, c.functions);
        });
    ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().message();
    EXPECT_EQ(trigger_ids(*rows), c.triggers) << c.name;
  }
}

// A table as the start stands for the function that outputs it, so t1 at depth 1 downstream finds
// the same trigger as F1 does.
TEST_F(Lookups, TableStartWalksFromItsFunctionAndWalksSeeTheVersionsInForceAtTheirTime) {
  auto from_table = with_db<Result<std::vector<qx::records::TriggerDBWithNames>>>(
      [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::TriggerDBWithNames>>> {
        const FunctionOrTable start{typed<TableId>('T', 1)};
        co_return co_await walk_triggers_step(db, at(2), start, depths(0, 1));
      });
  ASSERT_TRUE(from_table.has_value()) << from_table.error().message();
  EXPECT_EQ(trigger_ids(*from_table), std::vector<std::string>{id('R', 1)});

  // F2's dependency on t1, read whatever its state: in force from minute 1, deleted at minute 5.
  auto dependencies_at = [&](int minute) {
    return with_db<Result<std::vector<qx::records::DependencyDBWithNames>>>(
        [&](Db& db) -> asio::awaitable<Result<std::vector<qx::records::DependencyDBWithNames>>> {
          const std::vector<FunctionId> seeds = {typed<FunctionId>('F', 2)};
          // Conditions that accept everything, so that the choice of the version by time shows
          // without a state test hiding the deleted one.
          const WalkConditions any{Sql("TRUE"), std::nullopt, Sql("TRUE")};
          co_return co_await walk_edges_at_time(db, walks::functions_by_dependencies,
                                                std::span<const FunctionId>(seeds), at(minute), depths(1, 0), any);
        });
  };
  auto before = dependencies_at(3);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].status, DependencyStatus::Active);
  auto later = dependencies_at(60);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  // One row at each time: the later version replaces the earlier one and is not listed beside it.
  ASSERT_EQ(later->size(), 1u); // the newest version of the dependency, deleted
  EXPECT_EQ((*later)[0].status, DependencyStatus::Deleted);
}

// A fan-out: function F1's table triggers 3,000 more functions, its only triggers, and the
// statistics know it (every trigger row has the same producer, so they say each function has
// thousands). The walk from F1 reads each function's triggers by the index of its end: the triggers
// table is not read in full for each function reached (the walk of an 8,000-run fan-out took ten
// seconds, most of it so).
class FanOutWalk : public Lookups {
protected:
  static constexpr int fanned = 3000;
  static void SetUpTestSuite() {
    // This function hides the one of the base class, which does not run for this suite, so the
    // catalog is installed and seeded here.
    catalog_ = qx::testing::TestCatalog::installed("fanout_walk");
    // The seed's triggers are removed so that F1's table is the only producer and the expected
    // count is just the number of functions added.
    std::string s = seed() + "DELETE FROM triggers;";
    // The numbers start at 100, clear of the seeded functions. Function n is triggered by F1
    // through t1.
    for (int n = 100; n < 100 + fanned; ++n)
      s += function(n) + trigger(n, n, 1, 1);
    catalog_.sql(s);
    // Run after the rows are in. Without fresh statistics the planner would not know that one
    // producer holds all the triggers, which is the very condition under test.
    catalog_.sql("ANALYZE functions; ANALYZE triggers;");
  }
};

// The count of scanned rows is taken in the walk's own transaction, after the walk, so it covers
// what the walk read.
TEST_F(FanOutWalk, ReadsEachFunctionsEdgesByTheIndexOfItsEnd) {
  struct Walked {
    std::size_t triggers = 0;
    std::int64_t triggers_read_in_full = 0;
  };
  auto walked = with_db<Result<Walked>>([&](Db& db) -> asio::awaitable<Result<Walked>> {
    const FunctionOrTable start{typed<FunctionId>('F', 1)};
    QX_CO_TRY(auto rows, co_await walk_triggers_step(db, at(2), start, depths({}, {})));
    const std::int64_t tuples =
        co_await qx::testing::rows_read_in_transaction(db, "triggers", qx::testing::RowsRead::Scanned);
    co_return Walked{rows.size(), tuples};
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  EXPECT_EQ(walked->triggers, std::size_t{fanned});
  // The bound of 6,000 rows leaves room for one full read of the 3,000 triggers but not for two; a
  // full read for each function reached would come to about nine million.
  EXPECT_LT(walked->triggers_read_in_full, 2 * fanned);
}

// The edges among the functions reached are looked up by the indexes of their ends, also when one
// producer holds them all: no other index of the triggers is read (a read of the collection's every
// trigger, each tested against the functions reached one by one, made most of the 1.3 s of the walk
// of an 8,000-function fan-out).
TEST_F(FanOutWalk, LooksUpTheEdgesOfTheFunctionsReachedByTheirEnds) {
  struct Walked {
    std::size_t triggers = 0;
    std::vector<std::string> other_indexes_read; // "index: scans"
  };
  auto walked = with_db<Result<Walked>>([&](Db& db) -> asio::awaitable<Result<Walked>> {
    const FunctionOrTable start{typed<FunctionId>('F', 1)};
    QX_CO_TRY(auto rows, co_await walk_triggers_step(db, at(2), start, depths({}, {})));
    // Lists the indexes of the triggers table that were scanned in this transaction and whose
    // first column is neither end of a trigger. The scan counts are per transaction, so the query
    // must run in the same one as the walk.
    const qx::database::SqlStatement scans{
        "SELECT i.indexrelid::regclass::text || ': ' || pg_stat_get_xact_numscans(i.indexrelid) FROM pg_index i "
        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
        "WHERE i.indrelid = 'triggers'::regclass AND a.attname NOT IN ('function_id', 'trigger_by_function_id') "
        "AND pg_stat_get_xact_numscans(i.indexrelid) > 0 ORDER BY 1",
        {}};
    QX_CO_TRY(auto read, co_await qx::database::fetch_scalars<std::string>(db, scans));
    co_return Walked{rows.size(), std::move(read)};
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  EXPECT_EQ(walked->triggers, std::size_t{fanned});
  // Compared as a list and not by its size, so that a failure prints the name and the scan count
  // of the index that was read.
  EXPECT_EQ(walked->other_indexes_read, std::vector<std::string>{});
}

// A catalog whose other functions hold 3,000 triggers (a chain among themselves, none reaching F1 to
// F4): the walk from F1 reads the triggers of the functions it reaches, by the indexes of their ends,
// and not every trigger defined by the time (an execute of a 1,000-function graph spent 96 ms so in a
// catalog of 113,000 triggers).
class UnrelatedEdgesWalk : public Lookups {
protected:
  static constexpr int unrelated = 3000;
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("unrelated_edges_walk");
    std::string s = seed();
    // One function more than there are triggers, since the last trigger, number 3099, names
    // function 3100 as its producer.
    for (int n = 100; n <= 100 + unrelated; ++n)
      s += function(n);
    // Function n is triggered by function n + 1. These triggers name t1 as their table, yet they
    // are no edges of F1: the walk goes by the producing function.
    for (int n = 100; n < 100 + unrelated; ++n)
      s += trigger(n, n, n + 1, 1);
    catalog_.sql(s);
    // The plan depends on statistics that know the size of the table, so they are gathered once
    // the rows are in.
    catalog_.sql("ANALYZE functions; ANALYZE triggers;");
  }
};

// Checks two things of one walk: the triggers found are those of the small catalog, and the rows
// read on the way stay few.
TEST_F(UnrelatedEdgesWalk, ReadsOnlyTheEdgesOfTheFunctionsReached) {
  struct Walked {
    std::vector<std::string> triggers;
    std::int64_t triggers_read = 0;
  };
  auto walked = with_db<Result<Walked>>([&](Db& db) -> asio::awaitable<Result<Walked>> {
    const FunctionOrTable start{typed<FunctionId>('F', 1)};
    QX_CO_TRY(auto rows, co_await walk_triggers_step(db, at(2), start, depths({}, {})));
    Walked out;
    for (const auto& row : rows)
      out.triggers.push_back(row.id.to_text());
    std::sort(out.triggers.begin(), out.triggers.end());
    // Counts rows fetched through an index as well as scanned ones, so an index that led through
    // the unrelated triggers would show up too.
    out.triggers_read =
        co_await qx::testing::rows_read_in_transaction(db, "triggers", qx::testing::RowsRead::ScannedOrFetched);
    co_return out;
  });
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  // F1 -> F2 -> F3 -> F1 and F4 -> F2, as in a catalog of those alone.
  EXPECT_EQ(walked->triggers, (std::vector<std::string>{id('Z', 1), id('Z', 2), id('Z', 3), id('Z', 4)}));
  // The table holds 3,004 triggers and the walk needs 4 of them; the bound leaves room for an edge
  // being looked at more than once.
  EXPECT_LT(walked->triggers_read, 100);
}

// ---- graph -----------------------------------------------------------------------------------------

struct GraphSummary {
  // Sizes alone are kept, since the expected numbers can be counted by hand from the seed.
  std::size_t triggers = 0, functions = 0, dependencies = 0, outputs = 0, nodes = 0, edges = 0;
};

// The functions' active dependencies at the time, as a read of their own: the historic list lookup the
// graph's combined read must answer alike.
asio::awaitable<Result<std::vector<qx::records::DependencyDBWithNames>>>
dependencies_read_alone(Db& db, const AtTime& at, const std::vector<FunctionId>& functions) {
  // This local is passed to the lookup, which runs at the co_await below; it lives in the
  // coroutine until then. The same holds for the time and the functions, which the caller keeps
  // alive by awaiting the call at once.
  const std::optional<Sql> state = condition_sql(qx::schema::dependencies_with_names_active());
  // The lookup is not awaited here but handed over, so that it runs within
  // on_generic_plan_by_index.
  auto read = historic_select_by_column_ids(db, versioned::dependencies_with_names,
                                            std::span<const FunctionId>(functions), at, state);
  co_return co_await on_generic_plan_by_index(db, std::move(read));
}

// The graph's first steps from t1 at minute 2, each a statement of its own: the trigger walk, the
// functions walked to, their dependencies and their outputs.
struct WalkedFromT1 {
  // The tests take this apart with a structured binding, which goes by the order of the fields and
  // not by their names, so a changed order has to be followed there.
  std::vector<qx::records::TriggerDBWithNames> triggers;
  std::vector<FunctionId> functions;
  std::vector<qx::records::DependencyDBWithNames> deps;
  std::vector<qx::records::TableDBWithNames> outputs;
};
asio::awaitable<Result<WalkedFromT1>> walk_from_t1(Db& db) {
  const FunctionOrTable start{typed<TableId>('T', 1)};
  const AtTime when = at(2);
  WalkedFromT1 out;
  // The steps depend on each other: the functions come from the start's function and the triggers,
  // and the dependencies and outputs are read for those functions.
  QX_CO_TRY(out.triggers, co_await walk_triggers_step(db, when, start, depths({}, {})));
  QX_CO_TRY(auto first, co_await start_function_step(db, when, start));
  // From F1 and the four triggers come F1, F2 and F3. F2 is the target of two triggers and is
  // listed once; F4 is just a producer and is not a function walked to.
  out.functions = graph_functions_step(first, out.triggers);
  QX_CO_TRY(out.deps, co_await dependencies_read_alone(db, when, out.functions));
  QX_CO_TRY(out.outputs, co_await graph_output_tables_step(db, when, out.functions));
  co_return out;
}

// Runs the steps in the order a caller has to: the two maps are made from the edges, and the graph
// is built from edges and maps together without a further read.
TEST_F(Lookups, GraphStepsBuildTheGraphAtTheTime) {
  auto summary = with_db<Result<GraphSummary>>([&](Db& db) -> asio::awaitable<Result<GraphSummary>> {
    const AtTime when = at(2);
    QX_CO_TRY(auto walked, co_await walk_from_t1(db));
    const auto& [triggers, functions, deps, outputs] = walked;
    QX_CO_TRY(auto tables, co_await graph_tables_map_step(db, when, triggers, deps, outputs));
    QX_CO_TRY(auto fns, co_await graph_functions_map_step(db, when, triggers, deps, outputs));
    QX_CO_TRY(auto graph,
              build_graph_step(triggers, deps, outputs, tables, fns, qx::objects::EdgeOrder::OutputsThenDependencies));
    co_return GraphSummary{triggers.size(), functions.size(),   deps.size(),
                           outputs.size(),  graph.node_count(), graph.edge_count()};
  });
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->triggers, 4u);     // F1 -> F2 -> F3 -> F1 and F4 -> F2
  EXPECT_EQ(summary->functions, 3u);    // F2 (triggered twice), F3, F1: each once
  EXPECT_EQ(summary->dependencies, 1u); // F2 reads t1
  EXPECT_EQ(summary->outputs, 5u);      // t2, t3, six_b, t1 and t5 (active at 2)
  EXPECT_EQ(summary->nodes, 9u);        // F1 to F3 and t1 to t6; F4 only produces t4
  // One edge for each trigger, dependency and output, 10 in all. An edge dropped or counted twice
  // shows here even when the nodes are right.
  EXPECT_EQ(summary->edges, 4u + 1u + 5u);
}

// The functions walked to, read with their dependencies and outputs in one round trip, give the same
// dependencies, outputs and functions map as the steps one by one: a function named only as a producer
// outside the walk (F4) is read after them.
TEST_F(Lookups, FunctionsReadWithTheirEdgesGiveTheMapReadWhole) {
  using Summary = std::map<std::string, std::string>;
  // The fields with "together" come from the combined read, the others from the single steps.
  struct Read {
    std::vector<std::string> deps, outputs, deps_together, outputs_together;
    Summary whole, together;
  };
  auto read = with_db<Result<Read>>([&](Db& db) -> asio::awaitable<Result<Read>> {
    const AtTime when = at(2);
    QX_CO_TRY(auto walked, co_await walk_from_t1(db));
    const auto& [triggers, functions, deps, outputs] = walked;
    QX_CO_TRY(auto whole, co_await graph_functions_map_step(db, when, triggers, deps, outputs));
    QX_CO_TRY(auto both, co_await graph_dependencies_outputs_and_functions_step(db, when, functions));
    // The functions already read are moved in, and the step adds those the edges name besides. The
    // dependencies and outputs beside them in the same object are not touched by the move.
    QX_CO_TRY(auto together, co_await graph_functions_map_step(db, when, triggers, both.read.dependencies,
                                                               both.read.outputs, std::move(both.functions)));
    Read out;
    for (const auto& d : deps)
      out.deps.push_back(d.id.to_text());
    for (const auto& d : both.read.dependencies)
      out.deps_together.push_back(d.id.to_text());
    for (const auto& t : outputs)
      out.outputs.push_back(t.id.to_text());
    for (const auto& t : both.read.outputs)
      out.outputs_together.push_back(t.id.to_text());
    // The version id with the name, so that two maps with the same functions but different
    // versions of them would not compare equal.
    for (const auto& [key, row] : whole)
      out.whole[key.to_text()] = std::string(row.id.text()) + " " + std::string(row.name.str());
    for (const auto& [key, row] : together)
      out.together[key.to_text()] = std::string(row.id.text()) + " " + std::string(row.name.str());
    co_return out;
  });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->deps_together, read->deps);
  EXPECT_EQ(read->outputs_together, read->outputs);
  EXPECT_EQ(read->together, read->whole);
  // Without this count, two maps that both lacked F4 would pass as equal.
  EXPECT_EQ(read->whole.size(), 4u); // F1 to F3, and F4 as the producer of a trigger
}

// The tables map holds every table the graph names as it was at the time, the same rows a read of all
// of them gives; the outputs are taken as read, so only the tables that are no output are read again.
TEST_F(Lookups, TablesMapReadsOnlyTheTablesThatAreNoOutput) {
  struct Maps {
    std::map<std::string, std::string> stepped, read_whole; // table id -> row id and name
    std::int64_t rows_read = 0;
  };
  auto maps = with_db<Result<Maps>>([&](Db& db) -> asio::awaitable<Result<Maps>> {
    const AtTime when = at(2);
    QX_CO_TRY(auto walked, co_await walk_from_t1(db));
    const auto& [triggers, functions, deps, outputs] = walked;
    // The walk before has already read this table in the same transaction, so its rows are counted
    // first and subtracted.
    const std::int64_t before =
        co_await qx::testing::rows_read_in_transaction(db, "tables", qx::testing::RowsRead::ScannedOrFetched);
    QX_CO_TRY(auto tables, co_await graph_tables_map_step(db, when, triggers, deps, outputs));
    Maps out;
    // Taken before the comparison read below, whose rows would otherwise be added to the count.
    out.rows_read =
        co_await qx::testing::rows_read_in_transaction(db, "tables", qx::testing::RowsRead::ScannedOrFetched) - before;
    std::vector<TableId> ids;
    for (const auto& [key, row] : tables) {
      out.stepped[key.to_text()] = row.id.to_text() + " " + std::string(row.name.str());
      ids.push_back(key);
    }
    const std::optional<AtTime> at_when(when);
    // The ids come from the map under test, so this read checks that the rows are right; that no
    // table is missing is checked by the expected size of 6.
    QX_CO_TRY(auto rows,
              co_await select_by_ids_at(db, versioned::tables_with_names, std::span<const TableId>(ids), at_when));
    for (const auto& row : rows)
      out.read_whole[row.table_id.to_text()] = row.id.to_text() + " " + std::string(row.name.str());
    co_return out;
  });
  ASSERT_TRUE(maps.has_value()) << maps.error().message();
  // t1 to t3 (triggers, the dependency, outputs), t4 (F4's trigger of F2 only), t5 and six_b (outputs).
  EXPECT_EQ(maps->stepped.size(), 6u);
  // Table 4 is the output of F4, a function outside the walk, and is named just by a trigger. It
  // is thus the one table that the outputs do not supply.
  EXPECT_EQ(maps->stepped.at(id('T', 4)), id('X', 4) + " t4");
  EXPECT_EQ(maps->stepped, maps->read_whole);
  // t4 alone is read: one row of its history.
  EXPECT_EQ(maps->rows_read, 1);
}

// Table 5 is deleted at minute 3, so at minute 4 there is no function to start from, and the step
// fails before a graph is thought of.
TEST_F(Lookups, GraphOfADeletedStartTableIsNotFound) {
  auto first = with_db<Result<FunctionId>>([&](Db& db) -> asio::awaitable<Result<FunctionId>> {
    const FunctionOrTable start{typed<TableId>('T', 5)};
    co_return co_await start_function_step(db, at(4), start);
  });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code(), "SqlError::1001");
  // With no edges at all the build still succeeds, so an empty graph is a valid result and not the
  // way a missing start is told.
  auto graph = build_graph_step({}, {}, {}, {}, {}, qx::objects::EdgeOrder::DependenciesThenOutputs);
  EXPECT_TRUE(graph.has_value());
}

// ---- access writes ---------------------------------------------------------------------------------

TEST_F(Lookups, AccessRecordsInsertUpdateAndDelete) {
  struct Outcome {
    std::vector<std::string> user_row, role_row, session_row;
    std::string renamed;
    std::uint64_t deleted = 0;
  };
  auto outcome = with_db<Result<Outcome>>([&](Db& db) -> asio::awaitable<Result<Outcome>> {
    const UserId admin = UserId::parse(std::string(qx::schema::admin_user_id)).value();
    const AtTime now = at(10);
    // The records are filled by hand, in the order of their fields, so a field added to one of
    // them has to be added here in its place.
    records::UserDB user{typed<UserId>('U', 7),
                         UserName::try_from("ana").value(),
                         FullName::try_from("Ana").value(),
                         std::nullopt,
                         now,
                         admin,
                         now,
                         admin,
                         PasswordHash::try_from("$argon2id$x").value(),
                         PasswordChangeTime(now.value()),
                         PasswordMustChange(false),
                         UserEnabled(true),
                         UserSystem(false)};
    records::RoleDB role{typed<RoleId>('Q', 7),
                         RoleName::try_from("readers").value(),
                         Description::try_from("").value(),
                         now,
                         admin,
                         now,
                         admin,
                         RoleKind::Custom,
                         std::nullopt,
                         Fixed(false)};
    records::UserRoleDB link{typed<UserRoleId>('K', 7), user.id, role.id, now, admin, Fixed(false)};
    records::SessionDB session{AccessTokenId::new_id(), RefreshTokenId::new_id(), user.id, now, at(70), now,
                               SessionStatus::Active};
    // The statements are built first and run below. User and role come before the link between
    // them and before the session, since the database refuses a link to a role that is not there.
    std::vector<Result<SqlStatement>> inserts;
    inserts.push_back(insert_user(user));
    inserts.push_back(insert_role(role));
    inserts.push_back(insert_user_role(link));
    inserts.push_back(insert_session(session));
    for (auto& statement : inserts) {
      // Building a statement can fail by itself, apart from running it, and such a failure ends
      // the test with its own message.
      if (!statement)
        co_return std::unexpected(std::move(statement).error());
      QX_CO_CHECK(co_await qx::database::execute_of(db, "Access", *statement));
    }
    // Just the columns listed are written. The new name differs from the inserted one and the time
    // is minute 11 and not 10, so both changes show in the row read back.
    const std::vector<RoleChange> changes = {{RoleUpdateColumn::Name, SqlValue(std::string("writers"))},
                                             {RoleUpdateColumn::ModifiedOn, SqlValue(SqlDateTime(at(11).value()))}};
    Update update = role_update(changes);
    // Narrows the update to the one role; role_update gives the columns but takes no key.
    update.where(key_condition(relations::roles, role.id).value());
    QX_CO_TRY(auto updated, update.statement());
    (void)co_await execute(db, updated);
    Delete remove = delete_users_roles();
    // The links are deleted by the user's key and not by their own, so the count of 1 is the
    // single link made above.
    remove.where(key_condition(relations::users_roles, user.id).value());
    QX_CO_TRY(auto removed, remove.statement());
    auto deleted = co_await execute(db, removed);

    Outcome out;
    // A delete that failed counts as 0 and is caught by the expected 1.
    out.deleted = deleted.value_or(0);
    // Reads the first row of an answer as texts, with a null shown as NULL. It runs on the same
    // connection, so it sees the rows before they are rolled back.
    auto text_row = [&](std::string sql) -> asio::awaitable<std::vector<std::string>> {
      auto rows = co_await db.connection()->query(sql);
      std::vector<std::string> values;
      for (int i = 0; i < rows->columns(); ++i)
        values.push_back(rows->is_null(0, i) ? "NULL" : std::string(rows->value(0, i)));
      co_return values;
    };
    out.user_row = co_await text_row("SELECT email, password_hash, enabled::text FROM users WHERE name = 'ana'");
    // The time is compared in the database, which avoids any difference in how a time is printed.
    // The comparison is a plain boolean and comes back as t, while enabled is cast to text above
    // and comes back as true.
    out.role_row = co_await text_row("SELECT kind, project_id, name, modified_on = " + at_sql(11) +
                                     " FROM roles WHERE id = " + lit('Q', 7));
    out.session_row = co_await text_row("SELECT status FROM sessions WHERE user_id = " + lit('U', 7));
    co_return out;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->user_row, (std::vector<std::string>{"NULL", "$argon2id$x", "true"}));
  EXPECT_EQ(outcome->role_row[0], code(RoleKind::Custom));
  // The role was made without a project, and the empty optional must be stored as a null.
  EXPECT_EQ(outcome->role_row[1], "NULL");
  EXPECT_EQ(outcome->role_row[2], "writers");
  EXPECT_EQ(outcome->role_row[3], "t");
  EXPECT_EQ(outcome->session_row, std::vector<std::string>{std::string(code(SessionStatus::Active))});
  EXPECT_EQ(outcome->deleted, 1u);
}

} // namespace lookups_test
