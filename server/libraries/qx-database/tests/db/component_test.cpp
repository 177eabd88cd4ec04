// Provisioning, install and upgrade, and the start-up checks of a component, on fresh schemas of the
// test cluster.

#include <atomic>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace component_test {

namespace asio = boost::asio; // braced lists inside co_await expressions trip g++ 12: build them first
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace qx::database;
using qx::testing::run_async;
using V = DbError::Variant;

// A small schema: one table, one view over it, and the version seed row.
class TestSource : public SchemaSource {
public:
  // The version the program claims to need. The checks compare it with the `db_version` row in the
  // database.
  std::uint64_t version = 1;
  // Keyed by the version a delta leads to: entry 2 takes a schema from 1 to 2.
  std::map<std::uint64_t, Statements> deltas;

  std::uint64_t schema_version() const override { return version; }
  Statements tables() const override { return {"CREATE TABLE things (id text NOT NULL, label text)"}; }
  Statements triggers() const override { return {}; }
  Statements views() const override { return {"CREATE VIEW things_v AS SELECT id FROM things"}; }
  Statements indexes() const override { return {"CREATE INDEX things___id___idx ON things (id)"}; }
  // Only the `quorilex_version` row is seeded here. The `db_version` and `edition` rows, which the
  // checks also require, are written by the upgrade itself.
  Statements seeds() const override {
    return {"INSERT INTO quorilex_system (name, value) VALUES ('quorilex_version', '2')"};
  }
  Statements row_security() const override { return {}; }
  // A version without an entry gives no value, which differs from an entry holding an empty list
  // of statements.
  std::optional<Statements> delta(std::uint64_t v) const override {
    auto it = deltas.find(v);
    return it != deltas.end() ? std::optional(it->second) : std::nullopt;
  }
  // The first list drops and the second rebuilds, with one statement each, matching the count=1 in
  // the upgrade's log lines. The view's text repeats the one in `views()`, so a change to one
  // belongs in the other.
  DerivedObjects derived_objects() const override {
    return {{"DROP VIEW IF EXISTS things_v"}, {"CREATE VIEW things_v AS SELECT id FROM things"}};
  }
};

// Turns an error into an exception that fails the test with the error's message. The `if
// constexpr` leaves out the dereference for a void result, which has nothing to return.
template <class T> T must(std::expected<T, DbError> r) {
  if (!r)
    throw std::runtime_error(r.error().message());
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
}

// Each test provisions its own schema, owner and application role.
class Component : public ::testing::Test {
protected:
  void SetUp() override {
    // Roles belong to the whole cluster, not to a schema, so their names must be unique too: the
    // process id separates processes and the counter separates tests within one.
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    // Filled by position: schema, owner, owner password, application role. For process 4711 the
    // first test gets comp_4711_1 and the password pw'4711_1. The quote in the password means that
    // provisioning works only if it escapes the value.
    params_ = {"comp_" + suffix, "comp_owner_" + suffix, "pw'" + suffix, "comp_app_" + suffix};
    const auto& pg = qx::testing::postgres();
    server_ = pg.settings(pg.superuser, "");
    run_async([&]() -> asio::awaitable<int> {
      auto server = (co_await PgPool::open(server_, PoolOptions{}, {})).value();
      must(co_await provision_component(*server, params_));
      co_return 0;
    });
  }

  PgSettings owner() const {
    const auto& pg = qx::testing::postgres();
    return pg.settings(params_.owner, params_.owner_password);
  }

  // Opens the owner's connection on the schema, runs the upgrade in a transaction and commits it.
  DbResult<void> upgrade(const SchemaSource& source) {
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      // The pool runs this on each new connection, so the unqualified names in `TestSource`
      // resolve to this test's schema.
      Statements on_schema = {"SET search_path TO " + quote_identifier(params_.schema)};
      auto pool = (co_await PgPool::open(owner(), PoolOptions{}, on_schema)).value();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      auto r = co_await upgrade_component(conn, tx.connection(), source);
      // Commits only on success. After an error the transaction is dropped open and rolled back,
      // so a refused upgrade leaves the database as it was.
      if (r)
        (co_await tx.commit()).value();
      co_return r;
    });
  }

  // Changes the database behind the component's back. The search path goes in the same script
  // because each call opens a new connection.
  void owner_sql(const std::string& sql) {
    run_async([&]() -> asio::awaitable<int> {
      auto c = (co_await PgConnection::connect(owner(), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + quote_identifier(params_.schema) + "; " + sql)).value();
      co_return 0;
    });
  }

  // Opens a new serving pool each time, so the checks see the current state of the database.
  // Passing a role replaces the provisioned application role, as the row-security test does.
  DbResult<void> check(const SchemaSource& source, std::optional<std::string> app_role = std::nullopt) {
    ServingPoolSettings s;
    s.connection = owner();
    s.schema = params_.schema;
    s.app_role = app_role.value_or(params_.app_role);
    s.pool.max_connections = 2;
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      QX_CO_TRY(auto pool, co_await open_serving_pool(s));
      co_return co_await check_component(*pool, source);
    });
  }

  ProvisionParams params_;
  PgSettings server_;
};

TEST_F(Component, FreshInstallLogsItsStepsAndPassesTheChecks) {
  TestSource source;
  // The capture must exist before the upgrade runs, since the lines below are looked for in what
  // it collected.
  qx::testing::LogCapture log;
  must(upgrade(source));
  for (const char* line : {"Starting database upgrade", "No existing schema found, creating fresh install version=1",
                           "Fresh schema created version=1", "Setting initial edition edition=enterprise",
                           "Granted RLS app role privileges", "Database upgrade complete"})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  EXPECT_FALSE(log.contains(params_.owner_password));
  EXPECT_TRUE(check(source).has_value());

  // The application role may use the tables; the checks found it subject to row-level security.
  owner_sql("INSERT INTO things VALUES ('a', 'x')");
  // A second capture, so that the absence of "Derived objects" is judged on the repeated upgrade
  // alone. With the version already at 1, nothing is dropped or rebuilt, while the privileges are
  // granted again.
  qx::testing::LogCapture again;
  must(upgrade(source));
  EXPECT_TRUE(again.contains("Schema version is up to date version=1"));
  EXPECT_TRUE(again.contains("Edition is up to date edition=enterprise"));
  EXPECT_TRUE(again.contains("Granted RLS app role privileges"));
  EXPECT_FALSE(again.contains("Derived objects"));
}

TEST_F(Component, ChecksRefuseADatabaseThatDoesNotFit) {
  TestSource source;
  // Provisioning has created the schema but no tables, and the checks report that as a missing
  // schema.
  EXPECT_EQ(check(source).error().variant, V::DatabaseSchemaDoesNotExist); // nothing installed yet
  must(upgrade(source));

  struct Case {
    std::string sql;
    V variant;
    std::string detail;
  };
  // Each case damages one row and names the error and a part of its message. With a program at
  // version 1, a stored 0 needs an upgrade and a stored 3 is newer. A missing `quorilex_version`
  // row is reported as '1', whereas a missing `db_version` row counts as corruption.
  const Case cases[] = {
      {"DELETE FROM quorilex_system WHERE name = 'quorilex_version'", V::IncompatibleMajorVersion, "'1'"},
      {"UPDATE quorilex_system SET value = '2.0' WHERE name = 'quorilex_version'", V::DatabaseCorrupted,
       "'quorilex_version' value '2.0' must be an integer"},
      {"UPDATE quorilex_system SET value = '0' WHERE name = 'db_version'", V::DatabaseNeedsUpgrade,
       "Quorilex database version is '0', binary database version is '1'"},
      {"UPDATE quorilex_system SET value = '3' WHERE name = 'db_version'", V::DatabaseIsNewer, "version '3'"},
      {"UPDATE quorilex_system SET value = ' 1' WHERE name = 'db_version'", V::DatabaseCorrupted,
       "'db_version' value ' 1' must be an integer"},
      {"DELETE FROM quorilex_system WHERE name = 'db_version'", V::DatabaseCorrupted,
       "Missing 'db_version' row in 'quorilex_system'"},
      {"UPDATE quorilex_system SET value = 'Enterprise' WHERE name = 'edition'", V::InvalidEdition, "'Enterprise'"},
      {"UPDATE quorilex_system SET value = 'opensource' WHERE name = 'edition'", V::DatabaseNeedsUpgrade,
       "instance edition is 'opensource', binary edition is 'enterprise'"},
      {"DELETE FROM quorilex_system WHERE name = 'edition'", V::DatabaseNeedsUpgrade,
       "instance edition is undefined, binary edition is 'enterprise'"},
  };
  for (const auto& c : cases) {
    owner_sql(c.sql);
    auto r = check(source);
    // Ends the test if the check unexpectedly passes, because the lines below read the error.
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().variant, c.variant) << c.sql;
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
    // Rewrites all three rows, whichever one the case touched. The check that follows shows the
    // state is valid again, so the next case can fail only through its own change.
    owner_sql("DELETE FROM quorilex_system; INSERT INTO quorilex_system VALUES ('quorilex_version', '+2'), "
              "('db_version', '1'), ('edition', 'enterprise')");
    EXPECT_TRUE(check(source).has_value()) << "restored after " << c.sql; // "+2" is a valid version too
  }
}

TEST_F(Component, ServingRoleThatBypassesRowSecurityIsRefused) {
  TestSource source;
  must(upgrade(source));
  const std::string bypass = params_.app_role + "_bypass";
  run_async([&]() -> asio::awaitable<int> {
    // Creating a role that bypasses row security takes the superuser. The owner is made a member
    // because the serving pool logs in as the owner and takes on the role, and the grants let the
    // role read the tables, so the refusal comes from the bypass and not from a lack of access.
    auto admin = (co_await PgConnection::connect(server_, 5s)).value();
    (co_await admin->execute_script("CREATE ROLE " + bypass + " BYPASSRLS; GRANT " + bypass + " TO " + params_.owner +
                                    "; GRANT USAGE ON SCHEMA " + params_.schema + " TO " + bypass +
                                    "; GRANT SELECT ON ALL TABLES IN SCHEMA " + params_.schema + " TO " + bypass))
        .value();
    co_return 0;
  });
  EXPECT_EQ(check(source, bypass).error().variant, V::ConnectedRoleBypassesRls);
}

TEST_F(Component, UpgradeAppliesDeltasInOrderAndConvergesTheEdition) {
  TestSource v1;
  must(upgrade(v1));
  // Sets the stored edition back, so that the next upgrade has both a version and an edition to
  // bring forward.
  owner_sql("UPDATE quorilex_system SET value = 'opensource' WHERE name = 'edition'");

  TestSource v3;
  v3.version = 3;
  v3.deltas[2] = {"ALTER TABLE things ADD COLUMN two int"};
  v3.deltas[3] = {"ALTER TABLE things RENAME COLUMN two TO three"}; // fails unless 2 ran first
  qx::testing::LogCapture log;
  // Goes from 1 to 3 one version at a time: delta 2 adds the column `two`, and delta 3 renames it
  // to `three`.
  must(upgrade(v3));
  auto text = log.text();
  for (const char* line : {"Upgrading schema from=1 to=3", "Derived objects dropped count=1",
                           "Schema delta applied target=2", "Schema delta applied target=3",
                           "Derived objects rebuilt count=1", "Upgrading edition from=opensource to=enterprise"})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << text;
  // The loop above only proves that both lines exist; comparing their positions proves that delta
  // 2 was logged first.
  EXPECT_LT(text.find("target=2"), text.find("target=3"));
  EXPECT_TRUE(check(v3).has_value());

  // A database newer than the program fails before anything is dropped.
  qx::testing::LogCapture newer_log;
  // The database is now at 3 while this source asks for 1.
  auto newer = upgrade(v1);
  EXPECT_EQ(newer.error().variant, V::DatabaseIsNewer);
  EXPECT_FALSE(newer_log.contains("Derived objects dropped"));

  // 'opensource' could be raised to 'enterprise' above, but this value has no way up, and the
  // upgrade refuses it instead of overwriting it.
  owner_sql("UPDATE quorilex_system SET value = 'community' WHERE name = 'edition'");
  auto edition = upgrade(v3);
  EXPECT_EQ(edition.error().variant, V::CannotUpgradeEdition);
  EXPECT_NE(edition.error().message().find("instance edition is 'community' cannot be upgraded to 'enterprise'"),
            std::string::npos);
}

TEST_F(Component, ProvisioningIsRepeatableAndSetsTheOwnerPassword) {
  qx::testing::LogCapture log;
  run_async([&]() -> asio::awaitable<int> {
    auto server = (co_await PgPool::open(server_, PoolOptions{}, {})).value();
    // `SetUp` has already provisioned with the same parameters, so the schema and both roles exist
    // when this runs.
    must(co_await provision_component(*server, params_)); // a second time
    co_return 0;
  });
  EXPECT_TRUE(log.contains("Executing batch statement stmt_index=4 stmt_total=4"));
  EXPECT_TRUE(log.contains("Provisioned schema, owner and app role"));
  EXPECT_FALSE(log.contains(params_.owner_password));

  run_async([&]() -> asio::awaitable<int> {
    // Logging in proves that the password, quote included, was stored exactly as given.
    auto c = co_await PgConnection::connect(owner(), 5s); // logs in with the provisioned password
    EXPECT_TRUE(c.has_value());
    std::vector<PgParam> role{params_.app_role};
    // The cast to text spells the boolean out as "false"; without it the text form would be "f".
    auto r = (co_await (*c)->query("SELECT rolbypassrls::text FROM pg_roles WHERE rolname = $1", role)).value();
    EXPECT_EQ(std::string(r.value(0, 0)), "false"s);
    co_return 0;
  });
}

TEST_F(Component, UpgraderNeedsCreateOnTheSchema) {
  auto verdict = [&](PgSettings who) {
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      auto pool = (co_await PgPool::open(who, PoolOptions{}, {})).value();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      co_return co_await check_component_upgrader(conn);
    });
  };
  EXPECT_TRUE(verdict(owner()).has_value());
  const auto& pg = qx::testing::postgres();
  // This is the test cluster's shared application role, not the one provisioned for this test, and
  // it has no CREATE right on this test's schema.
  auto refused = verdict(pg.settings(pg.app_role, pg.app_password));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().variant, V::UpgraderLacksPermissions);
  EXPECT_TRUE(refused.error().message().ends_with("(Missing: CREATE on schema " + params_.schema + ")"));
}

// A minimal component for the registry test. It keeps only a view of its name, so the text passed
// in must outlive it; the test passes string literals.
struct Named : DatabaseComponent {
  explicit Named(std::string_view n) : n_(n) {}
  std::string_view name() const override { return n_; }
  std::string_view schema_name() const override { return "qx_test"; }
  const SchemaSource& schema_source() const override { return source_; }
  std::string_view n_;
  TestSource source_;
};

TEST(ComponentRegistry, FindsByExactNameNewestFirst) {
  // Static because the registry hands back the address of the registered object, so the components
  // must live on after the test body ends.
  static Named apiserver("apiserver"), agent("aiagent");
  register_component(apiserver);
  register_component(agent);
  auto all = registered_components();
  // A lower bound, since other components may be registered in the same process. The newest comes
  // first, so index 0 is the one registered last.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]->name(), "aiagent");
  EXPECT_EQ(find_component("apiserver").value(), &apiserver);
  // Differs from a registered name only in its capital letter, which shows that the lookup is
  // case-sensitive.
  auto missing = find_component("Apiserver");
  EXPECT_EQ(missing.error().variant, V::UnknownSchemaEntry);
  EXPECT_NE(missing.error().message().find("'Apiserver'"), std::string::npos);
  // `Named` doesn't override `final_hook`, so the inherited one runs, and it has to succeed even
  // without a pool.
  const ComponentConnection conn{"qx_app", "qx_test", nullptr};
  EXPECT_TRUE(run_async([&]() { return apiserver.final_hook(conn); }).has_value());
}

} // namespace component_test
