// The server status and current-user services on an installed catalog, through their envelopes on
// the application role's serving pools.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/access/server_status_service.hpp"
#include "qx/access/user_info_service.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/pg.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace system_services_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using records::ApiStatus;
using records::UserInfo;

// Id of the admin user the installed catalog already holds. The seed rows name it as creator and
// modifier, so the services report "admin" for them.
const std::string admin(qx::schema::admin_user_id);

// Ids with a marker letter and a number: 26 base32hex characters ending in '0'.
std::string id_of(char marker, int n) { return fmt::format("000000000000000000000{}{:03}0", marker, n); }

std::string user_sql(const std::string& id, const std::string& name, const std::string& email, bool must_change,
                     bool enabled, bool system) {
  return fmt::format("INSERT INTO users VALUES ('{0}', '{1}', 'Full {1}', {2}, now(), '{3}', now(), '{3}', "
                     "'$argon2id$v=19$hidden', now(), {4}, {5}, {6});",
                     id, name, email, admin, must_change, enabled, system);
}
std::string role_sql(const std::string& id, const std::string& name) {
  return fmt::format("INSERT INTO roles VALUES ('{0}', '{1}', 'role {1}', now(), '{2}', now(), '{2}', 'custom', NULL, "
                     "false);",
                     id, name, admin);
}
std::string assignment_sql(const std::string& id, const std::string& user, const std::string& role) {
  return fmt::format("INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);", id, user, role, admin);
}

// Four ids of the same shape: number 1 gives 21 zeros, 'u', "001" and '0', which makes 26
// characters. The seed inserts the first three, while ghost stays without a row for the not-found
// test.
const std::string alice = id_of('u', 1);
const std::string bob = id_of('u', 2);
const std::string carol = id_of('u', 3);
const std::string ghost = id_of('u', 9);

class SystemServices : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The catalog is installed and seeded once and then shared by the tests of the suite, so a
    // test that changes rows should bring a user of its own.
    catalog_ = qx::testing::TestCatalog::installed("system_services");
    std::string seed = user_sql(alice, "alice", "'alice@example.com'", false, true, false) +
                       user_sql(bob, "bob", "NULL", true, false, true) +
                       user_sql(carol, "carol", "NULL", false, true, false);
    // alice: two roles, assigned in the order 2 then 1; carol: 101 roles.
    seed += role_sql(id_of('r', 1), "first") + role_sql(id_of('r', 2), "second");
    // Assignment 1 points to role 2 and assignment 2 to role 1. Listing by assignment id
    // descending would put "first" ahead, so the expected "second", "first" tells the two orders
    // apart.
    seed += assignment_sql(id_of('a', 1), alice, id_of('r', 2)) + assignment_sql(id_of('a', 2), alice, id_of('r', 1));
    // The numbers 100 to 200 make 101 roles, one more than a chunk of 100 holds. All have three
    // digits, so their ids sort as text in the same order as the numbers.
    for (int n = 100; n < 201; ++n)
      seed += role_sql(id_of('r', n), fmt::format("bulk{}", n)) + assignment_sql(id_of('a', n), carol, id_of('r', n));
    catalog_.sql(seed);
  }

  static records::ReadRequest<> request_of(const std::string& user) {
    return {records::RequestContext::for_session(AccessTokenId::new_id(), UserId::parse(user).value()), {}};
  }

  // Runs the service once for the user and strips the response envelope: on success only the data
  // is kept, on failure the error is passed on unchanged, so tests can check either side directly.
  static Result<qx::records::UserInfo> user_info(const std::string& user) {
    // The coroutine returns a plain int to run_async, so the result leaves it through this
    // optional. Both branches fill it before the co_return, which is what allows the dereference
    // at the end.
    std::optional<Result<qx::records::UserInfo>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto service = qx::access::user_info_service(co_await catalog_.open_serving());
      auto answer = co_await service.call(request_of(user));
      if (answer)
        out.emplace(std::move(answer->data));
      else
        out.emplace(std::unexpected(std::move(answer).error()));
      co_return 0;
    });
    return std::move(*out);
  }

  // Serving pools of one connection that give up waiting for it soon, though not before a loaded
  // machine connects.
  static asio::awaitable<std::shared_ptr<ServingPool>> one_connection_pool() {
    // With a limit of one connection, a test that holds it makes the next acquire wait for the
    // full second and then fail.
    ServingPoolSettings settings = catalog_.serving(1);
    settings.pool.acquire_timeout = 1s;
    auto pool = co_await open_serving_pool(settings);
    if (!pool)
      throw std::runtime_error(pool.error().message());
    co_return std::move(*pool);
  }

  // Being static inline, the member is defined here in the class and can be assigned from the
  // static SetUpTestSuite.
  static inline qx::testing::TestCatalog catalog_;
};

// ---- server status ----

TEST_F(SystemServices, StatusIsOkWithTheTimeTheCheckTook) {
  std::optional<Result<qx::records::CtxResponse<qx::records::ApiStatus>>> answer;
  run_async([&]() -> asio::awaitable<int> {
    auto service = qx::access::server_status_service(co_await catalog_.open_serving());
    answer.emplace(co_await service.call(qx::tower::Unit{}));
    co_return 0;
  });
  // The ASSERT macros leave the function with a plain return, which a coroutine may not contain.
  // They therefore stand outside the lambdas, and the coroutines in these tests use EXPECT.
  ASSERT_TRUE(answer->has_value()) << answer->error().display();
  const records::ApiStatus& status = (*answer)->data;
  EXPECT_TRUE(status.status.is_ok());
  EXPECT_GT(status.latency_as_nanos.value(), 0u);
  // Only the start of the text is compared, since the number of nanoseconds differs from run to
  // run.
  const std::string json = dxo::to_json_text(status);
  EXPECT_TRUE(json.starts_with(R"({"status":"OK","latency_as_nanos":)")) << json;
}

TEST_F(SystemServices, AConnectionBrokenBeforeThePingIsADatabaseErrorAnswer) {
  std::optional<qx::records::HealthStatus> health;
  run_async([&]() -> asio::awaitable<int> {
    std::unique_ptr<PgConnection> c = co_await catalog_.connect(false);
    // The connection reports its own backend's process id, so that the second connection can end
    // exactly this session.
    auto pid = co_await c->query("SELECT pg_backend_pid()::text");
    const auto& pg = qx::testing::postgres();
    // Ending another role's session needs rights the application role need not have, hence a
    // separate superuser connection.
    auto admin_conn = co_await PgConnection::connect(pg.settings(pg.superuser, ""), 5s);
    EXPECT_TRUE(admin_conn.has_value());
    std::vector<PgParam> params{std::string(pid->value(0, 0))};
    // Given a timeout, pg_terminate_backend waits up to 5000 ms for the backend to be gone instead
    // of returning once the signal is sent. The check below would otherwise race with a session
    // still alive.
    auto terminated = co_await (*admin_conn)->query("SELECT pg_terminate_backend($1::int, 5000)", params);
    EXPECT_TRUE(terminated.has_value());
    // The check the service runs on the connection it takes.
    qx::tower::ApiConnection db(*c);
    // The health check returns a status and no Result: a dead connection shows up as the
    // DatabaseError value inside it.
    health.emplace(co_await qx::queries::catalog_health(db));
    co_return 0;
  });
  const auto& error = health->database_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  // The error text is not fixed, so the expected JSON is built from the same text. Serializing it
  // through Boost.JSON applies the escaping that quotes or line breaks in it would need.
  EXPECT_EQ(dxo::to_json_text(*health),
            R"({"DatabaseError":)" + boost::json::serialize(boost::json::value(*error)) + "}");
}

TEST_F(SystemServices, NoPooledConnectionIsADatabaseErrorAnswerOfTheService) {
  std::optional<Result<qx::records::CtxResponse<qx::records::ApiStatus>>> answer;
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await one_connection_pool();
    // Takes the pool's only connection. The variable must live until the service has answered,
    // because giving the connection back earlier would let the ping succeed.
    auto held = co_await pool->ro->acquire();
    EXPECT_TRUE(held.has_value());
    auto service = qx::access::server_status_service(pool);
    answer.emplace(co_await service.call(qx::tower::Unit{}));
    co_return 0;
  });
  // The call itself succeeds and the failure is carried in the status. The pool gives up after 1
  // s, so the latency bound of 200'000'000 ns (0.2 s) leaves a wide margin and still rules out an
  // immediate failure.
  ASSERT_TRUE(answer->has_value()) << answer->error().display();
  const records::ApiStatus& status = (*answer)->data;
  const auto& error = status.status.database_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(
      error->starts_with("qx::error InternalError[DbError::5024] - Cannot get a connection from the domain's pool: "))
      << *error;
  // The failure was seen only when the pool gave up waiting.
  EXPECT_GE(status.latency_as_nanos.value(), 200'000'000u);
}

// ---- current user ----

TEST_F(SystemServices, UserInfoListsTheUserAndTheirRolesByRoleIdDescending) {
  auto info = user_info(alice);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->id.to_text(), alice);
  EXPECT_EQ(info->name, "alice");
  EXPECT_EQ(info->full_name, "Full alice");
  EXPECT_EQ(info->email, std::optional<std::string>("alice@example.com"));
  // The row stores the admin's id as creator, and the service answers with the name belonging to
  // it. The next check covers the id kept beside the modifier's name.
  EXPECT_EQ(info->created_by, "admin");
  EXPECT_EQ(info->modified_by_id.to_text(), admin);
  EXPECT_TRUE(info->enabled);
  EXPECT_FALSE(info->system);
  ASSERT_EQ(info->user_roles.size(), 2u);
  EXPECT_EQ(info->user_roles[0].name, "second");
  EXPECT_EQ(info->user_roles[1].name, "first");
  EXPECT_EQ(info->user_roles[1].description, "role first");
  // The seeded password hash contains "argon2", so finding that text in the JSON would mean the
  // hash had leaked into the answer.
  EXPECT_EQ(dxo::to_json_text(*info).find("argon2"), std::string::npos);
}

TEST_F(SystemServices, UserInfoReportsFlagsNullEmailAndNoRoles) {
  auto info = user_info(bob);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->email, std::nullopt);
  EXPECT_TRUE(info->password_must_change);
  EXPECT_FALSE(info->enabled);
  EXPECT_TRUE(info->system);
  EXPECT_TRUE(info->user_roles.empty());
  const std::string json = dxo::to_json_text(*info);
  // Matching neighbouring keys pins their order as well, and shows that a missing email is written
  // as null and not left out.
  EXPECT_NE(json.find(R"("full_name":"Full bob","email":null,"created_on":)"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"("created_by":"admin","modified_by":"admin","user_roles":[]})")) << json;
}

TEST_F(SystemServices, UserInfoReadsManyRolesInChunks) {
  // The capture has to exist before the call, or the warning would be logged unseen.
  qx::testing::LogCapture log({&qx::common::log_target("qx_queries::primitives::chunked")});
  auto info = user_info(carol);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  // Must be an ASSERT: the checks below index element 99, which a shorter list would not have.
  ASSERT_EQ(info->user_roles.size(), 101u);
  // Assignments newest first: the first chunk holds roles 200..101 by id descending, then role 100.
  EXPECT_EQ(info->user_roles.front().name, "bulk200");
  // Counting down from 200, index 99 is role 200 - 99 = 101, the last of the first chunk. Role 100
  // is alone in the second.
  EXPECT_EQ(info->user_roles[99].name, "bulk101");
  EXPECT_EQ(info->user_roles.back().name, "bulk100");
  std::size_t warnings = 0;
  // Counts the exact line, which must come once for the whole read and not once per chunk: 101
  // values at 100 each make 2 chunks.
  for (const std::string& line : log.lines())
    if (line == "warning Chunked query exceeded MAX_QUERY_PARAMS entity=Role values=101 max=100 chunks=2")
      ++warnings;
  EXPECT_EQ(warnings, 1u) << log.text();
}

TEST_F(SystemServices, UserInfoOfAnUnknownUserIsNotFound) {
  auto info = user_info(ghost);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), "SqlError::1001");
  EXPECT_EQ(info.error().api_error(), qx::ApiError::NotFound);
  EXPECT_EQ(info.error().message(), "[User] The requested entity was not found");
}

// A caller's record is read once and kept until a write of the server's ends: a change the server
// did not write (made here behind its back) is not seen before then, and is seen after any write.
TEST_F(SystemServices, UserInfoIsKeptUntilAWriteOfTheServerEnds) {
  // A user of this test's own, so that the rename cannot disturb what other tests expect of the
  // seeded users.
  const std::string dave = id_of('u', 4);
  catalog_.sql(user_sql(dave, "dave", "NULL", false, true, false));
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await catalog_.open_serving();
    auto service = qx::access::user_info_service(pool);
    // On failure the error's text is returned in place of the name, so a mismatch below prints the
    // reason.
    auto full_name = [&]() -> asio::awaitable<std::string> {
      auto answer = co_await service.call(request_of(dave));
      co_return answer ? answer->data.full_name : answer.error().display();
    };
    std::string read = co_await full_name();
    EXPECT_EQ(read, "Full dave");
    // A connection outside the serving pool: the update commits without passing through
    // begin_write, so the service has no notice of it and the next read still gives the old name.
    auto behind = co_await catalog_.connect();
    const std::string rename = fmt::format("UPDATE users SET full_name = 'Renamed' WHERE id = '{}'", dave);
    auto renamed = co_await behind->execute_script(rename);
    EXPECT_TRUE(renamed.has_value());
    read = co_await full_name();
    EXPECT_EQ(read, "Full dave");

    // A write that touches no user: any write may have changed what was kept.
    auto tx = (co_await begin_write(*pool)).value();
    // The writer takes over the transaction, which is why the commit below goes through
    // writer.transaction().
    DomainConnection<Apiserver> writer(std::move(tx));
    const SqlStatement nothing{"SELECT 1", {}};
    auto written = co_await execute(writer, nothing);
    EXPECT_TRUE(written.has_value());
    // The commit is what ends the write. Only the read after it may show the new name.
    auto committed = co_await writer.transaction()->commit();
    EXPECT_TRUE(committed.has_value());
    read = co_await full_name();
    EXPECT_EQ(read, "Renamed");
    co_return 0;
  });
}

} // namespace system_services_test
