// The agent store's component on fresh schemas of the test cluster: provisioning, install, upgrade
// from each earlier state, the start-up check, and the baseline seeding with its re-runs.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/database/component.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"
#include "qz/aiagent/baseline.hpp"
#include "qz/aiagent/component.hpp"

namespace agent_component_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx::testing::run_async;
using V = DbError::Variant;

// The upgrade's and the seeding's events.
std::vector<spdlog::logger*> store_loggers() {
  // Two log targets, because the upgrade logs through the database library's components and the
  // seeding through the store's own. A capture on only one of them would miss the other's lines.
  return {&qx::common::log_target("qx_database::components::upgrade"), &qx::common::log_target("qz_aiagent")};
}

// Unwraps a result or throws, so that a failed preparation ends the test with the database's
// message instead of running on. For a void result the last branch is compiled away and nothing is
// returned.
template <class T> T must(std::expected<T, DbError> r) {
  if (!r)
    throw std::runtime_error(r.error().message());
  if constexpr (!std::is_void_v<T>)
    return std::move(*r);
}

// Each test provisions its own schema, owner and application role through the component.
class AgentStore : public ::testing::Test {
protected:
  void SetUp() override {
    // Roles in PostgreSQL belong to the whole cluster, so the process id and a counter go into the
    // role names as well as the schema's. Process 4242 gets "agent_4242_1" for its first test and
    // "agent_4242_2" for its second. The quote in the password checks that provisioning escapes
    // it.
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    params_ = {"agent_" + suffix, "agent_owner_" + suffix, "pw'" + suffix, "agent_app_" + suffix};
    must(provision());
  }

  DbResult<void> provision() {
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      const auto& pg = qx::testing::postgres();
      // Creating roles needs the superuser, so this pool does not use the owner's settings.
      // Failing to connect throws through value(), while a failure of the provisioning itself is
      // returned for the caller to judge.
      auto server = (co_await PgPool::open(pg.settings(pg.superuser, ""), PoolOptions{}, {})).value();
      co_return co_await component().provision(*server, params_);
    });
  }

  static const DatabaseComponent& component() { return qz::aiagent::agent_store_component(); }

  PgSettings owner() const {
    const auto& pg = qx::testing::postgres();
    return pg.settings(params_.owner, params_.owner_password);
  }

  // The owner's pool on the schema, as the database manager opens it.
  asio::awaitable<std::shared_ptr<PgPool>> owner_pool() {
    // Set on the pool's connections, so that unqualified table names resolve to this test's
    // schema.
    Statements on_schema = {"SET search_path TO " + quote_identifier(params_.schema)};
    co_return (co_await PgPool::open(owner(), PoolOptions{}, on_schema)).value();
  }

  // The upgrade in one transaction, committed when it succeeds.
  DbResult<void> upgrade() {
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      auto pool = co_await owner_pool();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      // Comes before the transaction, so an unfit upgrader is refused before anything is begun.
      QX_CO_CHECK(co_await component().check_upgrader(conn));
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      auto r = co_await component().upgrade(conn, tx.connection());
      // A failed upgrade is not committed, so nothing of it stays in the database. The tests rely
      // on this when they look at the stored version after a refusal.
      if (r)
        (co_await tx.commit()).value();
      co_return r;
    });
  }

  // The seeding gets the pool through the connection record, and no transaction is opened for it
  // here, unlike for the upgrade.
  DbResult<void> seed() {
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      auto pool = co_await owner_pool();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      co_return co_await component().final_hook(conn);
    });
  }

  // The start-up check on a serving pool that switches to the application role.
  DbResult<void> check() {
    ServingPoolSettings s;
    s.connection = owner();
    s.schema = params_.schema;
    s.app_role = params_.app_role;
    s.pool.max_connections = 2;
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      // A pool that cannot be opened comes back as the same kind of error as a failed check, so a
      // test should look at the code or the message and not just at failure.
      QX_CO_TRY(auto pool, co_await open_serving_pool(s));
      co_return co_await component().check(*pool);
    });
  }

  // One text per row, the columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    // Opens a new connection for each call, so it sees only what has been committed. An SQL NULL
    // is written as NULL and an empty text as nothing, so "b|0|" is a row whose third column is
    // empty.
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      auto c = (co_await PgConnection::connect(owner(), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + quote_identifier(params_.schema))).value();
      auto r = (co_await c->query(sql)).value();
      std::vector<std::string> out;
      for (int i = 0; i < r.rows(); ++i) {
        std::string line;
        for (int j = 0; j < r.columns(); ++j)
          line += (j ? "|" : "") + std::string(r.is_null(i, j) ? "NULL" : r.value(i, j));
        out.push_back(line);
      }
      co_return out;
    });
  }
  // Runs as the schema's owner and may hold several statements in one script. A failure throws,
  // which ends the test.
  void owner_sql(const std::string& sql) {
    run_async([&]() -> asio::awaitable<int> {
      auto c = (co_await PgConnection::connect(owner(), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + quote_identifier(params_.schema) + "; " + sql)).value();
      co_return 0;
    });
  }

  // Filled by SetUp in the order schema, owner, owner's password, application role; the helpers
  // above all work from these names.
  ProvisionParams params_;
};

TEST_F(AgentStore, FreshInstallCreatesTheNineTablesAndTheirIndexesThenIsUpToDate) {
  EXPECT_EQ(check().error().variant, V::DatabaseCorrupted); // never installed: the version row is missing
  qx::testing::LogCapture log(store_loggers());
  must(upgrade());
  for (const char* line : {"No existing schema found, creating fresh install version=1",
                           "Fresh schema created version=1", "Granted RLS app role privileges"})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  EXPECT_FALSE(log.contains("Starting database upgrade")); // the catalog's lines, not the store's
  EXPECT_TRUE(check().has_value());

  const std::string in_schema = "'" + params_.schema + "'";
  // Ten names: the nine tables of the store and quorilex_system, which holds the version.
  EXPECT_EQ(rows("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables WHERE "
                 "table_schema = " +
                 in_schema),
            std::vector<std::string>{"conn_meta,embeddings,llm_session_item,message,quorilex_system,registry,skill_"
                                     "event,skill_transcript,subagent_history,thread"});
  // Primary keys are filtered out by name, so the 27 counts the remaining indexes, 9 of them
  // unique. Adding or dropping an index means changing these numbers.
  EXPECT_EQ(rows("SELECT count(*), count(*) FILTER (WHERE indexdef LIKE 'CREATE UNIQUE%') FROM pg_indexes WHERE "
                 "schemaname = " +
                 in_schema + " AND indexname NOT LIKE '%_pkey'"),
            std::vector<std::string>{"27|9"});
  // Each column reads as name, nullability and default, joined by colons, with nothing after the
  // last colon when there is no default. parent_run_id is the only one that may be NULL.
  EXPECT_EQ(rows("SELECT string_agg(column_name || ':' || is_nullable || ':' || coalesce(column_default, ''), ',' "
                 "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_schema = " +
                 in_schema + " AND table_name = 'subagent_history'"),
            std::vector<std::string>{"id:NO:,owner:NO:,session_id:NO:,thread_id:NO:,parent_run_id:YES:,updated_at:NO:,"
                                     "payload:NO:'[]'::text,enabled:NO:true"});
  EXPECT_EQ(rows("SELECT value FROM quorilex_system"), std::vector<std::string>{"1"});

  // The serving role may write every table.
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.role_table_grants WHERE table_schema = " + in_schema +
                 " AND grantee = '" + params_.app_role + "' AND privilege_type = 'DELETE'"),
            std::vector<std::string>{"10"});

  // A second upgrade finds the version current and creates nothing, yet grants the privileges
  // again.
  qx::testing::LogCapture again(store_loggers());
  must(upgrade());
  EXPECT_TRUE(again.contains("Schema version is up to date version=1"));
  EXPECT_FALSE(again.contains("creating fresh install"));
  EXPECT_TRUE(again.contains("Granted RLS app role privileges"));
}

TEST_F(AgentStore, UpgradeStepsAnOlderVersionForwardAndRefusesANewerOne) {
  must(upgrade());
  // Only the stored number goes back; the tables stay. The step from 0 to 1 therefore has to run
  // over objects that already exist.
  owner_sql("UPDATE quorilex_system SET value = '0' WHERE name = 'db_version'");
  EXPECT_EQ(check().error().code(), 5001);
  qx::testing::LogCapture log(store_loggers());
  must(upgrade());
  EXPECT_TRUE(log.contains("Upgrading schema from=0 to=1")) << log.text();
  EXPECT_TRUE(log.contains("Schema delta applied target=1"));
  EXPECT_FALSE(log.contains("Derived objects"));
  EXPECT_EQ(rows("SELECT value FROM quorilex_system"), std::vector<std::string>{"1"});

  owner_sql("UPDATE quorilex_system SET value = '2' WHERE name = 'db_version'");
  qx::testing::LogCapture newer(store_loggers());
  // Not wrapped in must, as the refusal is the expected outcome.
  auto refused = upgrade();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 5002);
  EXPECT_TRUE(newer.contains("Database is newer than binary database_version=2 binary_version=1"));
  // The refusal comes before the grants, and the check after it shows that the stored version was
  // left at 2.
  EXPECT_FALSE(newer.contains("Granted RLS app role privileges"));
  EXPECT_EQ(rows("SELECT value FROM quorilex_system"), std::vector<std::string>{"2"});

  owner_sql("UPDATE quorilex_system SET value = 'one' WHERE name = 'db_version'");
  EXPECT_EQ(upgrade().error().code(), 5003);
}

TEST_F(AgentStore, StartUpCheckComparesTheStoredVersionWithOne) {
  must(upgrade());
  struct Case {
    std::string value;
    int code; // 0: passes
    std::string detail;
  };
  // The value is compared as a number, so "+1" and "01" pass like "1". Code 5001 stands for an
  // older database, 5002 for a newer one and 5003 for a value not accepted as a version; "-1"
  // falls under the last, with the same message as "one".
  const Case cases[] = {
      {"1", 0, ""},
      {"+1", 0, ""},
      {"01", 0, ""},
      {"0", 5001, "Quorilex database version is '0', binary database version is '1'"},
      {"2", 5002, "version '2'"},
      {"-1", 5003, "'db_version' value '-1' must be an integer"},
      {"", 5003, "'db_version' value '' must be an integer"},
      {"1.0", 5003, "'db_version' value '1.0' must be an integer"},
      {"one", 5003, "'db_version' value 'one' must be an integer"},
  };
  for (const auto& c : cases) {
    owner_sql("UPDATE quorilex_system SET value = '" + c.value + "' WHERE name = 'db_version'");
    auto r = check();
    if (c.code == 0) {
      EXPECT_TRUE(r.has_value()) << c.value;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().code(), c.code) << c.value;
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
  }
  // A missing row has a message of its own, different from that of an empty value.
  owner_sql("DELETE FROM quorilex_system");
  EXPECT_NE(check().error().message().find("Missing 'db_version' row in 'quorilex_system'"), std::string::npos);
}

TEST_F(AgentStore, ProvisioningAgainChangesNothing) {
  must(provision()); // the same names again: the superuser leaves the role as it is
  must(upgrade());
  // The application role must not bypass row-level security, or the policies would not apply to
  // the serving connections.
  EXPECT_EQ(rows("SELECT rolbypassrls FROM pg_roles WHERE rolname = '" + params_.app_role + "'"),
            std::vector<std::string>{"f"});
  // The owner has to be a member of the application role, because the serving pool logs in as the
  // owner and then switches to that role.
  EXPECT_EQ(rows("SELECT pg_has_role('" + params_.owner + "', '" + params_.app_role + "', 'MEMBER')"),
            std::vector<std::string>{"t"});
}

// The baseline files of a test, named by the two variables so that no resolver runs.
class Baseline : public AgentStore {
protected:
  void SetUp() override {
    // The base has to run first: it fills params_, on which the upgrade and the directory's name
    // depend. The schema's name is unique to the test, so the directory is too.
    AgentStore::SetUp();
    must(upgrade());
    dir_ = std::filesystem::temp_directory_path() / ("agent_baseline_" + params_.schema);
    std::filesystem::create_directories(dir_);
    ::setenv(std::string(qz::aiagent::baseline_file_variable).c_str(), (dir_ / "baseline.jsonl").c_str(), 1);
    ::setenv(std::string(qz::aiagent::baseline_embeddings_file_variable).c_str(),
             (dir_ / "baseline_embeddings.jsonl").c_str(), 1);
  }
  // Environment variables belong to the whole process. Left set, they would point later tests at
  // files that are removed here.
  void TearDown() override {
    ::unsetenv(std::string(qz::aiagent::baseline_file_variable).c_str());
    ::unsetenv(std::string(qz::aiagent::baseline_embeddings_file_variable).c_str());
    std::filesystem::remove_all(dir_);
  }
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before seed reads it. Opening truncates, so a second call replaces the files instead of adding
  // to them.
  void files(const std::string& documents, const std::string& embeddings) {
    std::ofstream(dir_ / "baseline.jsonl") << documents;
    std::ofstream(dir_ / "baseline_embeddings.jsonl") << embeddings;
  }
  std::filesystem::path dir_;
};

TEST_F(Baseline, SeedsTheFilesAndReseedingConvergesOnTheirNewContent) {
  // The input mixes a CRLF line end, an empty line, leading blanks and a document without a
  // payload. The second embedding has no vector, and its dim is written as 2.0.
  files("{\"kind\":\"skill\",\"doc_id\":\"a\",\"payload\":{\"b\": 1, \"a\": 2}}\r\n\n  {\"kind\":\"skill\",\"doc_id\":"
        "\"b\"}\n",
        "{\"kind\":\"skill\",\"doc_id\":\"a\",\"embed_model\":\"m\",\"dim\":3,\"vector\":\"[1,2,3]\"}\n"
        "{\"kind\":\"skill\",\"doc_id\":\"b\",\"embed_model\":\"m\",\"dim\":2.0}\n");
  must(seed());
  // The payload loses its blanks but keeps its member order, b before a. A missing payload is
  // stored as the text null, and seeded rows carry the epoch as their time.
  EXPECT_EQ(rows("SELECT kind, system, doc_id, payload, tombstone, updated_on = 'epoch' FROM registry ORDER BY doc_id"),
            (std::vector<std::string>{"skill|t|a|{\"b\":1,\"a\":2}|f|t", "skill|t|b|null|f|t"}));
  // A dim of 2.0 is stored as 0, as it is not written as an integer, and the missing vector
  // becomes an empty text.
  EXPECT_EQ(rows("SELECT doc_id, dim, vector FROM embeddings ORDER BY doc_id"),
            (std::vector<std::string>{"a|3|[1,2,3]", "b|0|"}));

  // User rows: a redundant override (same payload, other member order), a switched-off custom row, a
  // real override, a custom embedding without its document and a connection's embedding.
  owner_sql("UPDATE registry SET tombstone = TRUE WHERE doc_id = 'b';"
            "INSERT INTO registry (kind, system, doc_id, payload, updated_on) VALUES "
            "('skill', FALSE, 'a', '{\"a\":2,\"b\":1}', now());"
            "INSERT INTO registry (kind, system, doc_id, payload, updated_on, enabled) VALUES "
            "('skill', FALSE, 'off', '{}', now(), FALSE);"
            "INSERT INTO registry (kind, system, doc_id, payload, updated_on) VALUES "
            "('skill', FALSE, 'b', '{\"mine\":1}', now());"
            "INSERT INTO embeddings (kind, system, doc_id, embed_model, dim, updated_on) VALUES "
            "('skill', FALSE, 'gone', 'm', 1, now()), ('connection', FALSE, 'c1', 'm', 1, now())");
  // Document a keeps its content, so the custom copy of it stays redundant, while b appears twice
  // with different payloads. Both custom embeddings lack a registry document, but only the one of
  // kind connection is expected to stay.
  files(
      "{\"kind\":\"skill\",\"doc_id\":\"a\",\"payload\":{\"b\":1,\"a\":2}}\n"
      "{\"kind\":\"skill\",\"doc_id\":\"b\",\"payload\":[1]}\n{\"kind\":\"skill\",\"doc_id\":\"b\",\"payload\":[2]}\n",
      "");
  qx::testing::LogCapture log(store_loggers());
  must(seed());
  // The redundant override and the switched-off row are gone; the later of two lines with one key
  // wins; the tombstone is lifted.
  EXPECT_EQ(rows("SELECT system, doc_id, payload, tombstone FROM registry ORDER BY system, doc_id"),
            (std::vector<std::string>{"f|b|{\"mine\":1}|f", "t|a|{\"b\":1,\"a\":2}|f", "t|b|[2]|f"}));
  // An empty embeddings file removes no seeded row; the orphaned custom embedding goes.
  EXPECT_EQ(rows("SELECT system, doc_id FROM embeddings ORDER BY system, doc_id"),
            (std::vector<std::string>{"f|c1", "t|a", "t|b"}));
  // The shadowed document is b, whose custom payload differs from the file's. The tombstone set
  // above was lifted by this seeding, so none is counted as hidden.
  EXPECT_TRUE(log.contains("1 baseline doc(s) shadowed by a modified custom row, 0 hidden by a tombstone"))
      << log.text();

  // The ids are compared along with the content, so a seeding that deleted rows and inserted them
  // anew would be noticed even if the payloads matched.
  const auto before = rows("SELECT id, payload, updated_on FROM registry ORDER BY id");
  must(seed());
  EXPECT_EQ(rows("SELECT id, payload, updated_on FROM registry ORDER BY id"), before);
}

} // namespace agent_component_test
