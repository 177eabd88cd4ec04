// Writers of the function catalog against each other, through their service envelopes on the
// application role's pools. A request is stamped when it arrives and may reach the one writer
// connection after a later one; two servers on one catalog overlap their transactions. Either way one
// function has one current version, one name one function, and a table is deleted once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/database/pg.hpp"
#include "qx/functions/delete.hpp"
#include "qx/functions/enable.hpp"
#include "qx/functions/register.hpp"
#include "qx/functions/update.hpp"
#include "qx/tables/table_delete.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/file_bridge.hpp"
#include "qx/testing/service_catalog.hpp"

namespace functions_races_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qx::objects;
using qx::Result;
using qx::testing::new_id;
using qx::testing::run_async;
using qx::testing::session_of;
using Rows = std::vector<std::vector<std::string>>;

// What a call answered: the error's code, or "ok".
using Answer = std::string;

// Reducing results of different response types to one string lets the case tables below hold the
// expected answers as plain text.
template <class T> Answer answer_of(const Result<T>& outcome) { return outcome ? "ok" : outcome.error().code(); }

// The services of one server, on its own pools.
struct Server {
  // Kept beside the services so that a test can borrow the writer connection and learn its
  // backend.
  std::shared_ptr<qx::database::ServingPool> pool;
  qx::functions::FunctionRegisterService register_function;
  qx::functions::FunctionUpdateService update_function;
  qx::functions::FunctionEnableService enable_function;
  qx::functions::FunctionDeleteService delete_function;
  qx::tables::TableDeleteService delete_table;
};

// The catalog is shared by the suite, so each case uses function and table names of its own; the
// checks look rows up by name and would count those of another case that reused one.
class FunctionRaces : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The server seeds these generators from the catalog at start-up.
    (void)FunctionVersionId::init(std::nullopt);
    (void)WorkerId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("fn_races");
    const std::string group = qx::testing::seed_project(catalog_, project, "one", "/p1");
    collection = qx::testing::seed_collection(catalog_, project, group, "sales");
    developer = qx::testing::seed_user(catalog_, "develop_project", project);
    // Registrations name this bundle in their body, so its row is put in before the tests run.
    catalog_.sql(fmt::format("INSERT INTO bundles VALUES ('{}', '{}', '{}', 'h', '/bundles/b', 'U', now(), '{}');",
                             bundle, project, collection, qx::testing::admin_id));
  }

  void SetUp() override {
    // mkdtemp writes the real name over the XXXXXX in place, so it needs a mutable string, and the
    // pattern is the folder's path only after the call.
    std::string pattern = (fs::temp_directory_path() / "qx-fn-races-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    bridge_ = qx::testing::make_file_bridge_provider(folder_ / "connections", blocking_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw when removal fails, so leftover files cannot
    // fail a test.
    fs::remove_all(folder_, ec);
  }

  // Each call opens pools of its own and makes its own role source and notifier. Two servers
  // therefore meet in the catalog and share nothing else here but the fixture's bridge, as two
  // processes on one database would.
  asio::awaitable<Server> server() {
    auto pool = co_await catalog_.open_serving(2);
    auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
        std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
    auto notify = std::make_shared<qx::functions::SchedulerNotify>();
    co_return Server{pool,
                     qx::functions::function_register_service(pool, rbac, notify, bridge_),
                     qx::functions::function_update_service(pool, rbac, notify, bridge_),
                     qx::functions::function_enable_service(pool, rbac, notify),
                     qx::functions::function_delete_service(pool, rbac, notify),
                     qx::tables::table_delete_service(pool, rbac)};
  }

  // ---- the requests, each stamped by the context it is given ----------------------------------------

  static ProjectId project_id() { return ProjectId::parse(project).value(); }
  static CollectionIdName sales() { return CollectionIdName::parse("sales").value(); }

  // The strings are taken by value so that they live in the coroutine's frame; a reference to a
  // caller's temporary could dangle by the time the body runs. The server is a reference and has
  // to outlive the call. The context comes from the caller, which decides when the request is
  // stamped. The tables argument is JSON array text and goes into the body unquoted.
  static asio::awaitable<Answer> register_function(Server& s, records::RequestContext context, std::string name,
                                                   std::string tables = "[]") {
    auto body = dxo::from_json_text<qx::records::FunctionRegister>(
                    fmt::format(R"({{"name": "{}", "description": "d", "bundle_id": "{}", "snippet": "x", )"
                                R"("decorator": "T", "reuse_frozen_tables": false, "tables": {}}})",
                                name, bundle, tables))
                    .value();
    records::CreateRequest<records::CollectionParam, records::FunctionRegister> request{
        std::move(context), records::CollectionParam{sales()}, std::move(body)};
    qx::tower::ScopedRequest<decltype(request)> scoped{std::move(request), project_id()};
    auto outcome = co_await s.register_function.call(std::move(scoped));
    co_return answer_of(outcome);
  }

  static records::FunctionParam function_param(const std::string& name) {
    return records::FunctionParam{sales(), FunctionIdName::parse(name).value()};
  }

  // The body is passed as JSON text so that a case can leave fields out: {"description":
  // "changed"} says nothing about the tables, while {"tables": []} gives an empty list.
  static asio::awaitable<Answer> update_function(Server& s, records::RequestContext context, std::string name,
                                                 std::string body_text) {
    auto body = dxo::from_json_text<qx::records::FunctionUpdate>(body_text).value();
    records::UpdateRequest<records::FunctionParam, records::FunctionUpdate> request{
        std::move(context), function_param(name), std::move(body)};
    qx::tower::ScopedRequest<decltype(request)> scoped{std::move(request), project_id()};
    auto outcome = co_await s.update_function.call(std::move(scoped));
    co_return answer_of(outcome);
  }

  // The context again comes from the caller, so a case can stamp this request before an update and
  // send it after.
  static asio::awaitable<Answer> enable_function(Server& s, records::RequestContext context, std::string name,
                                                 bool enabled) {
    records::UpdateRequest<records::FunctionParam, records::FunctionEnable> request{
        std::move(context), function_param(name), records::FunctionEnable{Enabled(enabled)}};
    qx::tower::ScopedRequest<decltype(request)> scoped{std::move(request), project_id()};
    auto outcome = co_await s.enable_function.call(std::move(scoped));
    co_return answer_of(outcome);
  }

  static asio::awaitable<Answer> delete_function(Server& s, records::RequestContext context, std::string name) {
    records::DeleteRequest<records::FunctionParam> request{std::move(context), function_param(name)};
    qx::tower::ScopedRequest<decltype(request)> scoped{std::move(request), project_id()};
    auto outcome = co_await s.delete_function.call(std::move(scoped));
    co_return answer_of(outcome);
  }

  static asio::awaitable<Answer> delete_table(Server& s, records::RequestContext context, std::string table) {
    records::DeleteRequest<records::TableParam> request{
        std::move(context), records::TableParam{sales(), TableIdName::parse(table).value()}};
    qx::tower::ScopedRequest<decltype(request)> scoped{std::move(request), project_id()};
    auto outcome = co_await s.delete_table.call(std::move(scoped));
    co_return answer_of(outcome);
  }

  // ---- what the catalog then holds -----------------------------------------------------------------

  static Rows rows(const std::string& query, const std::string& value) {
    // The value is bound as $1 and not pasted into the query, so the queries here take exactly one
    // parameter.
    return catalog_.texts(query, std::vector<qx::database::PgParam>{value});
  }
  // A function has one row per version in this table, hence the DISTINCT. With no row of that
  // name, at() throws and the test fails there.
  static std::string function_id_of(const std::string& name) {
    return rows("SELECT DISTINCT function_id FROM functions WHERE name = $1", name).at(0).at(0);
  }
  // The version the current table names, and the newest by definition time: one and the same.
  static std::pair<std::string, std::string> current_and_newest(const std::string& function_id) {
    const Rows current = rows("SELECT id FROM functions_current WHERE function_id = $1", function_id);
    // The id breaks ties between versions defined at the same instant, which keeps the newest one
    // unambiguous.
    const Rows newest =
        rows("SELECT id FROM functions WHERE function_id = $1 ORDER BY defined_on DESC, id DESC LIMIT 1", function_id);
    return {current.at(0).at(0), newest.at(0).at(0)};
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline const std::string project = new_id();
  static inline const std::string bundle = new_id();
  static inline std::string collection;
  // The generated id is a starting value; SetUpTestSuite replaces it with the seeded user.
  static inline UserId developer = UserId::new_id();

  // Declared before the bridge that was given this pool: members are destroyed in reverse order,
  // so the handle is released while the pool still exists.
  asio::thread_pool blocking_{1};
  fs::path folder_;
  qx::bridge::BridgeProviderHandle bridge_;
};

// A request stamped first that reaches the writer second reads and writes the catalog as the first
// one left it.
TEST_F(FunctionRaces, RequestsReachingTheWriterOutOfStampOrder) {
  using Call = std::function<asio::awaitable<Answer>(Server&, qx::records::RequestContext)>;
  // One pair of requests on a single server. The setup runs before either is stamped, and the
  // check reads the catalog after both have answered.
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(Server&)> setup;
    Call earlier; // stamped first, served second
    Call later;   // stamped second, served first
    // The other answer has no field, because the request served first is expected to succeed in
    // each case.
    Answer earlier_answer;
    std::function<void()> check;
  };
  // Returns a closure so that a check can run it by name: the row in the current table has to be
  // the newest by definition time, even when the last writer carried the older stamp.
  const auto consistent = [](const std::string& name) {
    return [name] {
      const auto [current, newest] = current_and_newest(function_id_of(name));
      EXPECT_EQ(current, newest) << name;
    };
  };
  // The name and the tables live in the returned closure, not in the coroutine's frame, so the
  // closure must outlive the call. It does, since the case table holds it until the test ends.
  const auto registered = [](const std::string& name, const std::string& tables) {
    return [name, tables](Server& s) -> asio::awaitable<void> {
      const Answer answer = co_await register_function(s, session_of(developer), name, tables);
      EXPECT_EQ(answer, "ok") << name;
    };
  };
  const std::vector<Case> cases{
      {"two registrations of one name", [](Server&) -> asio::awaitable<void> { co_return; },
       [](Server& s, records::RequestContext c) { return register_function(s, std::move(c), "twin"); },
       [](Server& s, records::RequestContext c) { return register_function(s, std::move(c), "twin"); },
       "SqlError::0001",
       [] {
         // A second registration that got through would have brought a second function id, so one
         // distinct id shows it left no rows.
         EXPECT_EQ(rows("SELECT count(DISTINCT function_id) FROM functions WHERE name = $1", "twin"), (Rows{{"1"}}));
       }},
      {"two registrations of one table", [](Server&) -> asio::awaitable<void> { co_return; },
       [](Server& s, records::RequestContext c) { return register_function(s, std::move(c), "left", R"(["shared"])"); },
       [](Server& s, records::RequestContext c) {
         // The function "right" is served first and takes the table, so "left" is turned away
         // although its stamp is older.
         return register_function(s, std::move(c), "right", R"(["shared"])");
       },
       "RegisterFunctionError::0000",
       [] { EXPECT_EQ(rows("SELECT count(DISTINCT table_id) FROM tables WHERE name = $1", "shared"), (Rows{{"1"}})); }},
      {"two updates", registered("upd", R"(["u1"])"),
       [](Server& s, records::RequestContext c) {
         // Stamped first but served last, so this description is the one that has to remain.
         return update_function(s, std::move(c), "upd", R"({"description": "earlier", "tables": ["u1"]})");
       },
       [](Server& s, records::RequestContext c) {
         return update_function(s, std::move(c), "upd", R"({"description": "later", "tables": ["u1"]})");
       },
       "ok",
       [consistent] {
         consistent("upd")();
         // The one served last is the current version, and its tables are the function's.
         EXPECT_EQ(rows("SELECT description FROM functions_current WHERE name = $1", "upd"), (Rows{{"earlier"}}));
         // The join goes through the version id on the table rows, so rows tied to the
         // registration or to the update served before do not count.
         EXPECT_EQ(rows("SELECT count(*) FROM tables t JOIN functions_current f ON f.id = t.function_version_id "
                        "WHERE f.name = $1",
                        "upd"),
                   (Rows{{"2"}}));
       }},
      {"an update, then an enable stamped before it", registered("ena", "[]"),
       [](Server& s, records::RequestContext c) { return enable_function(s, std::move(c), "ena", false); },
       [](Server& s, records::RequestContext c) {
         // Registration leaves the description at "d" and this update makes it "changed". The
         // disabling request, served next, has to build on that: a version made from the
         // registered state would show "d" with false.
         return update_function(s, std::move(c), "ena", R"({"description": "changed"})");
       },
       "ok",
       [consistent] {
         consistent("ena")();
         EXPECT_EQ(rows("SELECT description, enabled::text FROM functions_current WHERE name = $1", "ena"),
                   (Rows{{"changed", "false"}}));
       }},
      {"an update, then a delete stamped before it", registered("del", R"(["d1"])"),
       [](Server& s, records::RequestContext c) { return delete_function(s, std::move(c), "del"); },
       [](Server& s, records::RequestContext c) {
         // Adds d2 before the delete is served, so the delete has to deal with a table that did
         // not exist when its request was stamped.
         return update_function(s, std::move(c), "del", R"({"tables": ["d1", "d2"]})");
       },
       "ok",
       [consistent] {
         // The delete adds a version with status D, and that version has to be both the current
         // one and the newest.
         consistent("del")();
         EXPECT_EQ(rows("SELECT status FROM functions_current WHERE name = $1", "del"), (Rows{{"D"}}));
         // The table the update added is frozen with the others.
         EXPECT_EQ(rows("SELECT t.name, t.status FROM tables_current t JOIN functions f ON f.function_id = "
                        "t.function_id AND f.name = $1 AND f.status = 'D' WHERE t.name LIKE 'd_' ORDER BY 1",
                        "del"),
                   (Rows{{"d1", "F"}, {"d2", "F"}}));
       }},
      {"two deletes of one frozen table",
       [](Server& s) -> asio::awaitable<void> {
         // Dropping a table from its function's list is what freezes it, so the setup registers
         // the owner with the table and then updates it to an empty list.
         const Answer registered = co_await register_function(s, session_of(developer), "owner", R"(["gone"])");
         const Answer frozen = co_await update_function(s, session_of(developer), "owner", R"({"tables": []})");
         // Joining the two answers checks both at once, and a failure shows which code came back.
         EXPECT_EQ(registered + frozen, "okok");
       },
       [](Server& s, records::RequestContext c) { return delete_table(s, std::move(c), "gone"); },
       [](Server& s, records::RequestContext c) { return delete_table(s, std::move(c), "gone"); }, "SqlError::1001",
       [] { EXPECT_EQ(rows("SELECT count(*) FROM tables WHERE name = $1 AND status = 'D'", "gone"), (Rows{{"1"}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both requests run one after the other on one server, so the order of service is fixed and
    // the outcome does not depend on timing. The pair is returned with the earlier stamped answer
    // first, the reverse of the order served.
    const auto [earlier, later] = run_async([&]() -> asio::awaitable<std::pair<Answer, Answer>> {
      Server s = co_await server();
      // Run before the stamps are taken, so the setup's own requests are older than both
      // contenders.
      co_await c.setup(s);
      // Requests are admitted at wall-clock times: a millisecond apart, the second is admitted after the first.
      records::RequestContext first = session_of(developer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      records::RequestContext second = session_of(developer);
      // Guards the premise: with equal stamps the case would pass without having tested anything
      // out of order.
      EXPECT_LT(first.time, second.time);
      // The swap happens here: the context stamped second goes to the writer first.
      const Answer served_first = co_await c.later(s, std::move(second));
      const Answer served_second = co_await c.earlier(s, std::move(first));
      co_return std::pair{served_second, served_first};
    });
    EXPECT_EQ(later, "ok");
    EXPECT_EQ(earlier, c.earlier_answer);
    c.check();
  }
}

// Two servers on one catalog: the first one's transaction is held open at a gate while the second
// one's request runs; the second waits for the first and then answers as if it had come after it.
TEST_F(FunctionRaces, TwoServersOverlappingTheirTransactions) {
  // One call made by two servers at once. The first server is expected to answer "ok", so the
  // table holds only the second one's answer.
  struct Case {
    std::string name;
    std::string gated_table; // the gate holds the first insert into this table whose row matches
    // An SQL condition over NEW that becomes the trigger's WHEN clause, so inserts of other rows
    // pass without touching the gate.
    std::string gated_rows;
    std::function<asio::awaitable<void>(Server&)> setup;
    std::function<asio::awaitable<Answer>(Server&)> call;
    Answer second_answer;
    std::function<void()> check;
  };
  // Each condition picks the row that decides the race. For the table it also asks for status D,
  // so the rows with other statuses that the setup writes do not meet the gate.
  const std::vector<Case> cases{
      {"registrations of one name", "functions", "NEW.name = 'racy'",
       [](Server&) -> asio::awaitable<void> { co_return; },
       [](Server& s) { return register_function(s, session_of(developer), "racy"); }, "SqlError::0001",
       [] {
         EXPECT_EQ(rows("SELECT count(DISTINCT function_id) FROM functions WHERE name = $1", "racy"), (Rows{{"1"}}));
       }},
      {"deletes of one frozen table", "tables", "NEW.name = 'dropped' AND NEW.status = 'D'",
       [](Server& s) -> asio::awaitable<void> {
         const Answer registered = co_await register_function(s, session_of(developer), "dropper", R"(["dropped"])");
         const Answer frozen = co_await update_function(s, session_of(developer), "dropper", R"({"tables": []})");
         EXPECT_EQ(registered + frozen, "okok");
       },
       [](Server& s) { return delete_table(s, session_of(developer), "dropped"); }, "SqlError::1001",
       [] {
         EXPECT_EQ(rows("SELECT count(*) FROM tables WHERE name = $1 AND status = 'D'", "dropped"), (Rows{{"1"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Advisory locks are shared by a whole database, not a schema, so the schema name is part of
    // the key to keep catalogs side by side from blocking each other. The shift drops the hash to
    // 63 bits, which keeps the key within a non-negative bigint.
    const std::int64_t gate = static_cast<std::int64_t>(std::hash<std::string>{}(catalog_.schema() + c.name) >> 1);
    // The trigger asks for the lock in shared mode inside the inserting transaction. While the
    // test holds it exclusively, the insert stops there with its transaction open. Once it is
    // released, shared holders do not block one another, so what makes the second server wait for
    // the first is the catalog's own locking.
    catalog_.sql(fmt::format("CREATE FUNCTION gate() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
                             "pg_advisory_xact_lock_shared({}); RETURN NEW; END $$;"
                             "CREATE TRIGGER gate BEFORE INSERT ON {} FOR EACH ROW WHEN ({}) EXECUTE FUNCTION gate();",
                             gate, c.gated_table, c.gated_rows));
    const auto answers = run_async([&]() -> asio::awaitable<std::vector<Answer>> {
      auto executor = co_await asio::this_coro::executor;
      Server one = co_await server();
      Server two = co_await server();
      // Has to finish before the gate is locked; it runs on the first server, and the second sees
      // its committed result.
      co_await c.setup(one);
      // The writer connection of each server, by its backend.
      std::vector<std::string> backends;
      // Each connection goes back to its pool at the end of the round, so the services can use it
      // later. The backend number stays good as long as the pool keeps that connection open.
      for (Server* s : {&one, &two}) {
        auto conn = co_await s->pool->rw->acquire();
        auto pid = co_await (*conn)->query("SELECT pg_backend_pid()::text");
        backends.emplace_back(pid.value().value(0, 0));
      }
      // A connection outside both servers' pools. The lock belongs to its session, so it lasts
      // until this same connection releases it, across the separate queries made in between.
      auto holder = co_await catalog_.connect();
      const std::vector<qx::database::PgParam> key{std::to_string(gate)};
      auto locked = co_await holder->query("SELECT pg_advisory_lock($1::bigint)", key);
      EXPECT_TRUE(locked);
      // Waits until that many of the writers wait for a lock, or gives up after a while.
      auto waiting = [&](int count) -> asio::awaitable<bool> {
        // Builds an array literal for ANY: backends 101 and 102 give "{101,102}".
        const std::vector<qx::database::PgParam> pids{fmt::format("{{{}}}", fmt::join(backends, ","))};
        // With 20 ms pauses the 1500 rounds come to about 30 seconds, plus the time of the
        // queries.
        for (int i = 0; i < 1500; ++i) {
          // Counts backends and not lock rows. It does not ask which lock is waited for: the first
          // server waits at the gate, while the second may be held up by the first one's open
          // transaction.
          auto n = co_await holder->query("SELECT count(DISTINCT pid) FROM pg_locks WHERE NOT granted AND pid = "
                                          "ANY($1::int[])",
                                          pids);
          if (std::stoi(std::string(n.value().value(0, 0))) >= count)
            co_return true;
          asio::steady_timer pause(executor, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_return false;
      };
      // An empty entry means that the call has not answered yet; the loop at the end relies on
      // this.
      std::vector<std::optional<Answer>> answers(2);
      auto run = [&](Server& s, std::size_t i) {
        // The index is copied because run returns before the coroutine finishes. The answers and
        // the case are used by reference, and stay alive because the outer coroutine does not
        // leave until both entries are filled.
        asio::co_spawn(
            executor, [&, i]() -> asio::awaitable<void> { answers[i] = co_await c.call(s); }, asio::detached);
      };
      run(one, 0);
      // The second request starts after the first is seen waiting, which fixes who comes first and
      // so which answer belongs to whom.
      const bool first_waits = co_await waiting(1);
      EXPECT_TRUE(first_waits);
      run(two, 1);
      const bool both_wait = co_await waiting(2);
      // An expectation and not an assertion: the code has to go on and open the gate, or both
      // calls would hang, and a plain return is not allowed in a coroutine.
      EXPECT_TRUE(both_wait);
      // Opens the gate. The first transaction can now finish, and the second goes on against what
      // it left behind.
      auto unlocked = co_await holder->query("SELECT pg_advisory_unlock($1::bigint)", key);
      EXPECT_TRUE(unlocked);
      // The calls were spawned detached, so nothing else waits for them. Pausing on a timer, not
      // sleeping the thread, leaves the executor free to run them.
      while (!answers[0] || !answers[1]) {
        asio::steady_timer pause(executor, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return std::vector<Answer>{*answers[0], *answers[1]};
    });
    // The next case creates a gate of the same name, so this one has to go first. The trigger is
    // dropped before the function because it depends on it.
    catalog_.sql(fmt::format("DROP TRIGGER gate ON {}; DROP FUNCTION gate();", c.gated_table));
    // Exactly one success, and it belongs to the server that reached the gate first.
    EXPECT_EQ(answers, (std::vector<Answer>{"ok", c.second_answer}));
    c.check();
  }
}

} // namespace functions_races_test
