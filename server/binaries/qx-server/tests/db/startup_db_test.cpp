// The identifier generators seeded from a catalog on the test cluster. The generators are set once
// per process, so one test walks the whole story.
#include <atomic>
#include <unistd.h>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"
#include "startup.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx::testing::run_async;

class Seeding : public ::testing::Test {
protected:
  void SetUp() override {
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    params_ = {"seed_" + suffix, "seed_owner_" + suffix, "pw_" + suffix, "seed_app_" + suffix};
    const auto& pg = qx::testing::postgres();
    run_async([&]() -> asio::awaitable<int> {
      const PoolOptions options;
      const std::vector<std::string> none;
      auto server = (co_await PgPool::open(pg.settings(pg.superuser, ""), options, none)).value();
      if (auto r = co_await provision_component(*server, params_); !r)
        throw std::runtime_error(r.error().message());
      Statements on_schema = {"SET search_path TO " + quote_identifier(params_.schema)};
      auto pool = (co_await PgPool::open(owner(), options, on_schema)).value();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      const std::string hash_setting(qx::schema::admin_password_hash_setting);
      std::vector<PgParam> setting{hash_setting, std::string("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA")};
      (co_await tx.connection().query("SELECT set_config($1, $2, true)", setting)).value();
      if (auto r = co_await upgrade_component(conn, tx.connection(), qx::schema::apiserver_component().schema_source());
          !r)
        throw std::runtime_error(r.error().message());
      (co_await tx.commit()).value();
      co_return 0;
    });
  }

  PgSettings owner() const { return qx::testing::postgres().settings(params_.owner, params_.owner_password); }

  void owner_sql(const std::string& sql) {
    run_async([&]() -> asio::awaitable<int> {
      auto c = (co_await PgConnection::connect(owner(), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + quote_identifier(params_.schema) +
                                  "; SELECT set_config('app.bypass_rls', 'on', false); " + sql))
          .value();
      co_return 0;
    });
  }

  qx::Result<void> seed() {
    ServingPoolSettings s;
    s.connection = owner();
    s.schema = params_.schema;
    s.app_role = params_.app_role;
    s.pool.max_connections = 2;
    return run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = (co_await open_serving_pool(s)).value();
      co_return co_await qx::server::init_logic_ids(*pool);
    });
  }

  ProvisionParams params_;
};

TEST_F(Seeding, GeneratorsContinueTheStoredSequencesAndAreSetOnce) {
  const std::string today =
      fmt::format("{:%Y%m%d}", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  owner_sql(fmt::format(R"(
      INSERT INTO projects VALUES ('p1', 'one', '', '/p1', now(), 'u', now(), 'u', NULL);
      INSERT INTO groups VALUES ('g1', 'p1', 'g', '', now(), 'u', now(), 'u', false);
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type)
        VALUES ('c1', 'p1', 'c', '', now(), 'u', now(), 'u', 'g1', 'T');
      INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                             stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                             status)
        VALUES ('fv{0}-0000000007', 'p1', 'c1', 'f', '', 'P', '{{}}', 'f1', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A');
      INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id)
        VALUES ('ep{0}-0000000041', 'p1', 'c1', 'fv{0}-0000000007', now(), '00000000000000000000000004'),
               ('ep{0}-0000000009', 'p1', 'c1', 'fv{0}-0000000007', now(), '00000000000000000000000004');
  )",
                        today));

  ASSERT_TRUE(seed().has_value());
  // Stored: the next identifiers continue the day's counters; empty tables start at 1.
  EXPECT_EQ(qx::objects::ExecutionId::new_id().to_text(), "ep" + today + "-42");
  EXPECT_EQ(qx::objects::FunctionVersionId::new_id().to_text(), "fv" + today + "-8");
  EXPECT_EQ(qx::objects::WorkerId::new_id().to_text(), "wkr" + today + "-1");

  auto again = seed();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "ExecutionId generator already initialized");
  // The first seed stays in force.
  EXPECT_EQ(qx::objects::ExecutionId::new_id().to_text(), "ep" + today + "-43");
}

} // namespace
