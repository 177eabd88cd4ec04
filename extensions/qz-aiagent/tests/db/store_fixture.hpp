/*
 * Gives each test suite a database catalog and a newly provisioned agent store, and the means to
 * create users, call services and read the store by SQL. SetUpTestSuite must run first, because it
 * fills the static catalog_ and store_ that the helpers read. A call builds new pools, makes the
 * service from them and runs one request to its end, so what one call leaves for the next is in
 * the database. Tests of concurrency use four_pools inside one run_async instead. store_rows goes
 * round the services on a connection of the store's owner.
 */
#pragma once
// The agent-store services' db tests: a catalog for the grants and an agent store of their own,
// users with and without manage_ai, and calls of a service on fresh pools.

#include <atomic>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/postgres.hpp"
#include "qz/aiagent/component.hpp"
#include "qz/aiagent/services/frame.hpp"

namespace store_fixture {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qz::aiagent;
using qx::testing::run_async;
namespace database = qx::database;

inline std::string new_id() { return qx::objects::Id::new_id().to_text(); }

class StoreServices : public ::testing::Test {
protected:
  // Runs once for each derived fixture, before its first test. A failed step throws from value(),
  // so the tests don't go on with a half-built store.
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("agent_cat");
    // The process id separates test programs that run at the same time, and the counter separates
    // suites within one: in process 4321 the second suite gets the suffix 4321_2. PostgreSQL roles
    // belong to the whole server, so their names must differ too.
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    store_ = {"agent_store_" + suffix, "agent_store_owner_" + suffix, "pw" + suffix, "agent_store_app_" + suffix};
    run_async([&]() -> asio::awaitable<int> {
      const auto& pg = qx::testing::postgres();
      // Provisioning runs as the superuser, and the upgrade below as the owner that it has just
      // set up. The order can't be turned round.
      auto server =
          (co_await database::PgPool::open(pg.settings(pg.superuser, ""), database::PoolOptions{}, {})).value();
      (co_await agent_store_component().provision(*server, store_)).value();
      // Sets the schema for the owner's pool, so that unqualified table names resolve to the
      // store's own.
      database::Statements on_schema = {"SET search_path TO " + database::quote_identifier(store_.schema)};
      auto owner = (co_await database::PgPool::open(owner_settings(), database::PoolOptions{}, on_schema)).value();
      database::ComponentConnection conn{store_.app_role, store_.schema, owner};
      // The upgrade runs in one transaction and takes effect at the commit; without it the tables
      // would be rolled back.
      auto tx = (co_await database::PgTransaction::begin((co_await owner->acquire()).value())).value();
      (co_await agent_store_component().upgrade(conn, tx.connection())).value();
      (co_await tx.commit()).value();
      co_return 0;
    });
  }

  // Reads store_, so it is usable once SetUpTestSuite has assigned it.
  static database::PgSettings owner_settings() {
    const auto& pg = qx::testing::postgres();
    return pg.settings(store_.owner, store_.owner_password);
  }

  // A user of the catalog; with manage_ai on the store when `manage_ai`.
  static qx::objects::UserId user(bool manage_ai) {
    const std::string user = new_id(), role = new_id();
    const std::string system(qx::schema::system_user_id);
    // The values are given by position and must follow the column order of the catalog's tables; a
    // column added there needs a value here.
    std::string sql = fmt::format("INSERT INTO users VALUES ('{0}', 'u{0}', 'U', NULL, now(), '{1}', now(), '{1}', "
                                  "'-', now(), false, true, false);",
                                  user, system);
    // The grant is a chain of three rows: a new role, the user's membership in it and the role's
    // manage_ai permission. Without them the user exists but is refused, which the tests of
    // missing grants rely on.
    if (manage_ai)
      sql += fmt::format(
          "INSERT INTO roles VALUES ('{0}', 'r{0}', 'R', now(), '{1}', now(), '{1}', 'custom', NULL, false);"
          "INSERT INTO users_roles VALUES ('{2}', '{3}', '{0}', now(), '{1}', false);"
          "INSERT INTO permissions VALUES ('{4}', '{0}', 'manage_ai', 'ai', '00000000000000000000000204', '{1}', "
          "now(), false);",
          role, system, new_id(), user, new_id());
    catalog_.sql(sql);
    return qx::objects::UserId::parse(user).value();
  }

  static records::RequestContext as(const qx::objects::UserId& user) {
    return records::RequestContext::for_session(qx::objects::AccessTokenId::new_id(), user);
  }

  // Fresh pools of the catalog (grants) and the store, on the current executor.
  static asio::awaitable<AgentStoreResources> resources() {
    auto catalog = co_await catalog_.open_serving();
    // The ai kind is registered while the registry can still be changed, since it is moved into a
    // shared const object right after.
    auto registry = qx::authz::RbacRegistry::with_core_kinds();
    (void)qx::authz::register_ai_kind(registry);
    auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
        std::make_shared<const qx::authz::RbacRegistry>(std::move(registry)), catalog);
    database::ServingPoolSettings s;
    s.connection = owner_settings();
    s.schema = store_.schema;
    s.app_role = store_.app_role;
    s.pool.max_connections = 8;
    auto opened = co_await qx::database::open_serving_pool(std::move(s));
    co_return AgentStoreResources{opened.value(), rbac};
  }

  // Pools of their own for four callers, each with its own writer connection.
  static asio::awaitable<std::vector<AgentStoreResources>> four_pools() {
    std::vector<AgentStoreResources> out;
    for (int i = 0; i < 4; ++i) {
      auto built = co_await resources();
      out.push_back(std::move(built));
    }
    co_return out;
  }

  // One service call on fresh pools.
  template <class Service>
  static Result<typename Service::Response> call(Service (*make)(const AgentStoreResources&),
                                                 typename Service::Request request) {
    return run_async([&]() -> asio::awaitable<Result<typename Service::Response>> {
      auto built = co_await resources();
      auto service = make(built);
      co_return co_await service.call(std::move(request));
    });
  }

  // Returns the first column alone, hence the joined strings in the tests' queries. The statement
  // runs outside an explicit transaction, so an UPDATE passed here is committed at once and
  // visible to the next service call.
  static std::vector<std::string> store_rows(const std::string& sql) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      auto c = (co_await database::PgConnection::connect(owner_settings(), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + database::quote_identifier(store_.schema))).value();
      auto r = (co_await c->query(sql)).value();
      std::vector<std::string> out;
      for (int i = 0; i < r.rows(); ++i)
        out.emplace_back(r.value(i, 0));
      co_return out;
    });
  }

  // Both statics belong to the base class, so derived suites in one program share them and each
  // suite's setup overwrites them. That works because suites run one after another.
  static inline qx::testing::TestCatalog catalog_;
  static inline database::ProvisionParams store_;
};

} // namespace store_fixture
