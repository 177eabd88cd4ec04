// qx_dbmanager against the fixture cluster: `db create` provisions and installs a catalog that passes
// the server's start-up checks, `db upgrade` finds it current, and both refuse what does not fit.

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <argon2.h>
#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace dbmanager_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string output; // standard output and error together
};

class DbManager : public ::testing::Test {
protected:
  void SetUp() override {
    static std::atomic<int> n = 0;
    suffix_ = std::to_string(::getpid()) + "_" + std::to_string(++n);
    schema_ = "mgr_" + suffix_;
    app_role_ = "mgr_app_" + suffix_;
  }

  Outcome run(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    // The program is built next to this test.
    const auto bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qx_dbmanager").string();
    std::string cmd = "env -u PGPASSWORD -u PGUSER -u PGDATABASE -u QX_DATABASE_DIR -u QX_URI_REPOSITORY";
    for (const auto& e : env)
      cmd += " " + shell_quote(e);
    cmd += " " + shell_quote(bin);
    for (const auto& a : args)
      cmd += " " + shell_quote(a);
    cmd += " 2>&1";
    Outcome o;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buffer{};
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;)
      o.output.append(buffer.data(), got);
    const int status = ::pclose(p);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  std::vector<std::string> connection(const std::string& command) const {
    const auto& pg = qx::testing::postgres();
    return {"db",       command,     "--host",   pg.host, "--port",     std::to_string(pg.port),
            "--dbname", pg.database, "--schema", schema_, "--app-role", app_role_};
  }
  std::vector<std::string> create_args() const {
    auto args = connection("create");
    args.push_back("--server-user");
    args.push_back(qx::testing::postgres().superuser);
    return args;
  }

  DbResult<void> check(const std::string& owner_password) {
    const auto& pg = qx::testing::postgres();
    ServingPoolSettings s;
    s.connection = pg.settings(schema_, owner_password);
    s.schema = schema_;
    s.app_role = app_role_;
    s.pool.max_connections = 2;
    return qx::testing::run_async([&]() -> asio::awaitable<DbResult<void>> {
      QX_CO_TRY(auto pool, co_await open_serving_pool(s));
      co_return co_await check_component(*pool, qx::schema::apiserver_component().schema_source());
    });
  }

  std::string admin_hash(const std::string& owner_password) {
    const auto& pg = qx::testing::postgres();
    return qx::testing::run_async([&]() -> asio::awaitable<std::string> {
      auto c = (co_await PgConnection::connect(pg.settings(schema_, owner_password), 5s)).value();
      auto rows =
          (co_await c->query("SELECT password_hash FROM " + quote_identifier(schema_) + ".users WHERE name = 'admin'"))
              .value();
      co_return std::string(rows.value(0, 0));
    });
  }

  // "<schemas> <roles>": how many of the test's schema and owner role exist.
  std::string schema_objects() {
    const auto& pg = qx::testing::postgres();
    return qx::testing::run_async([&]() -> asio::awaitable<std::string> {
      auto c = (co_await PgConnection::connect(pg.settings(pg.superuser, ""), 5s)).value();
      std::vector<PgParam> params{schema_};
      auto rows = (co_await c->query("SELECT (SELECT count(*) FROM pg_namespace WHERE nspname = $1) || ' ' || "
                                     "(SELECT count(*) FROM pg_roles WHERE rolname = $1)",
                                     params))
                      .value();
      co_return std::string(rows.value(0, 0));
    });
  }

  std::string suffix_, schema_, app_role_;
};

TEST_F(DbManager, CreateInstallsACatalogThatPassesTheStartUpChecks) {
  const std::vector<std::string> env = {"QX_DB_OWNER_PASSWORD=owner pw", "QX_ADMIN_PASSWORD=s3cret admin"};
  auto created = run(env, create_args());
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_NE(created.output.find("Created the catalog in schema '" + schema_ + "'"), std::string::npos);
  EXPECT_EQ(created.output.find("s3cret"), std::string::npos);
  EXPECT_EQ(created.output.find("shown only now"), std::string::npos);
  EXPECT_TRUE(check("owner pw").has_value());

  const auto hash = admin_hash("owner pw");
  EXPECT_EQ(hash.size(), 97u);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(argon2id_verify(hash.c_str(), "s3cret admin", 12), ARGON2_OK);

  auto again = run(env, create_args());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("Cannot create the database: the catalog in schema '" + schema_ + "' already present."),
            std::string::npos)
      << again.output;

  auto upgraded = run(env, connection("upgrade"));
  EXPECT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_NE(upgraded.output.find("is at schema version 1"), std::string::npos);
  EXPECT_TRUE(check("owner pw").has_value());
}

TEST_F(DbManager, AnAdministratorPasswordNoLoginWouldTakeIsRefusedBeforeAnyChange) {
  const struct {
    std::string password;
    std::string reason;
  } cases[] = {{"seven77", "'***' shorter than min_len 8"}, {std::string(65, 'p'), "'***' longer than max_len 64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    auto created = run({"QX_DB_OWNER_PASSWORD=pw", "QX_ADMIN_PASSWORD=" + c.password}, create_args());
    EXPECT_NE(created.status, 0) << created.output;
    EXPECT_NE(created.output.find("the administrator password (--admin-password-file or QX_ADMIN_PASSWORD) cannot "
                                  "be used to log in: " +
                                  c.reason),
              std::string::npos)
        << created.output;
    EXPECT_EQ(created.output.find(c.password), std::string::npos) << created.output;
    EXPECT_EQ(schema_objects(), "0 0") << created.output;
  }
  // The bounds themselves are passwords.
  EXPECT_EQ(run({"QX_DB_OWNER_PASSWORD=pw", "QX_ADMIN_PASSWORD=" + std::string(64, 'p')}, create_args()).status, 0);
}

TEST_F(DbManager, AnAdministratorHashIsTakenOnlyInItsPhcForm) {
  const std::string salt(22, 'A'), digest(43, 'b');
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  const std::string refused[] = {
      "$argon2id$",                                           // the scheme alone
      "$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + digest, // other parameters
      "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + digest, // another variant
      prefix + salt + "$" + digest.substr(1),                 // a short hash
      prefix + salt.substr(1) + "$" + digest + "b",           // a short salt
      prefix + salt + "$" + digest.substr(1) + "=",           // padding is not base64 here
      prefix + salt + "$" + digest + " ",                     // a trailing blank
      "plain password",
  };
  for (const std::string& hash : refused) {
    auto created = run({"QX_DB_OWNER_PASSWORD=pw", "QX_ADMIN_PASSWORD_HASH=" + hash}, create_args());
    EXPECT_EQ(created.status, 2) << hash << "\n" << created.output;
    EXPECT_NE(created.output.find("QX_ADMIN_PASSWORD_HASH must be an Argon2id hash in PHC form"), std::string::npos)
        << created.output;
    EXPECT_FALSE(check("pw").has_value()) << "nothing was written for " << hash;
  }

  const std::string taken = prefix + salt + "$" + digest;
  auto created = run({"QX_DB_OWNER_PASSWORD=pw", "QX_ADMIN_PASSWORD_HASH=" + taken}, create_args());
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_EQ(admin_hash("pw"), taken);
}

TEST_F(DbManager, GeneratedAdministratorPasswordIsPrintedOnce) {
  auto created = run({"QX_DB_OWNER_PASSWORD=pw"}, create_args());
  ASSERT_EQ(created.status, 0) << created.output;
  const std::string marker = "Administrator 'admin' password (shown only now): ";
  auto at = created.output.find(marker);
  ASSERT_NE(at, std::string::npos) << created.output;
  const auto password = created.output.substr(at + marker.size(), created.output.find('\n', at) - at - marker.size());
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(argon2id_verify(admin_hash("pw").c_str(), password.c_str(), password.size()), ARGON2_OK);
}

TEST_F(DbManager, OwnerPasswordFileIsWrittenBesideTheDataFolder) {
  const auto folder = std::filesystem::temp_directory_path() / ("qx_dbmanager_" + suffix_);
  std::filesystem::create_directories(folder);
  auto args = create_args();
  args.push_back("--data-dir");
  args.push_back((folder / "database").string());
  auto created = run({"QX_ADMIN_PASSWORD=administrator"}, args);
  ASSERT_EQ(created.status, 0) << created.output;
  const auto file = folder / (".qx_embedded_owner_password." + schema_);
  ASSERT_TRUE(std::filesystem::exists(file)) << created.output;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string password;
  std::ifstream in(file);
  std::getline(in, password);
  EXPECT_TRUE(check(password).has_value());

  auto upgrade = connection("upgrade");
  upgrade.push_back("--data-dir");
  upgrade.push_back((folder / "database").string());
  auto upgraded = run({}, upgrade);
  EXPECT_EQ(upgraded.status, 0) << upgraded.output;
  std::filesystem::remove_all(folder);
}

TEST_F(DbManager, UpgradeRefusesAMissingCatalog) {
  const auto& pg = qx::testing::postgres();
  auto args = connection("upgrade");
  args.push_back("--owner");
  args.push_back(pg.owner_role);
  auto outcome = run({"QX_DB_OWNER_PASSWORD=" + pg.owner_password}, args);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.output.find("Cannot upgrade the database: the catalog in schema '" + schema_ +
                                "' missing. Upgrade works on an existing database; run 'qx_dbmanager db create' to "
                                "provision it first."),
            std::string::npos)
      << outcome.output;

  // The agent store's hint names its own command.
  const auto dir = std::filesystem::temp_directory_path() / ("mgr_upgrade_" + suffix_);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "b.jsonl") << "";
  args[0] = "aiagent";
  outcome = run({"QX_DB_OWNER_PASSWORD=" + pg.owner_password, "QX_AIAGENT_BASELINE_FILE=" + (dir / "b.jsonl").string(),
                 "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=" + (dir / "b.jsonl").string()},
                args);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.output.find("Cannot upgrade the database: the agent store in schema '" + schema_ +
                                "' missing. Upgrade works on an existing database; run 'qx_dbmanager aiagent create' "
                                "to provision it first."),
            std::string::npos)
      << outcome.output;
  std::filesystem::remove_all(dir);
}

TEST_F(DbManager, NamesThatWouldEndADoBlockAreRefused) {
  schema_ = "bad$$name";
  auto outcome = run({"QX_DB_OWNER_PASSWORD=pw"}, create_args());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.output.find("must not contain \"$$\""), std::string::npos) << outcome.output;
}

TEST_F(DbManager, WithoutAnOwnerPasswordTheVariableAndTheOwnerAreNamed) {
  auto outcome = run({}, create_args());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.output.find("Error: No password for the owner role '" + schema_ +
                                "': set QX_DB_OWNER_PASSWORD, or name a local instance's data folder (--data-dir, "
                                "QX_DATABASE_DIR or QX_URI_REPOSITORY)"),
            std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("backend configuration"), std::string::npos) << outcome.output;
  EXPECT_EQ(schema_objects(), "0 0");

  // An upgrade with a data folder that holds no password file for the owner.
  const auto folder = std::filesystem::temp_directory_path() / ("qx_dbmanager_nopw_" + suffix_);
  std::filesystem::create_directories(folder);
  auto args = connection("upgrade");
  args.push_back("--owner");
  args.push_back("someone_" + suffix_);
  args.push_back("--data-dir");
  args.push_back((folder / "database").string());
  outcome = run({}, args);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.output.find("Error: No password for the owner role 'someone_" + suffix_ +
                                "': set QX_DB_OWNER_PASSWORD (the local instance's password file " +
                                (folder / (".qx_embedded_owner_password.someone_" + suffix_)).string() +
                                " does not exist)"),
            std::string::npos)
      << outcome.output;
  std::filesystem::remove_all(folder);
}

} // namespace dbmanager_test

namespace dbmanager_test {

// A port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(DbManager, LocalInstanceIsInitialisedStartedProvisionedAndStopped) {
  const auto folder = std::filesystem::path("/tmp") / ("qxdbm_" + suffix_);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
  const std::string data = (folder / "database").string();
  const std::string port = std::to_string(free_port());

  // Whatever happens below, the server does not outlive the test.
  std::shared_ptr<void> stop_at_end(nullptr, [&](void*) { run({}, {"server", "stop", "--data-dir", data}); });

  // Each step says what it did in one line of its own: initdb's report and the status probes of
  // pg_ctl ("no server running", the running server's command line) are not shown.
  auto init = run({}, {"server", "init", "--data-dir", data});
  ASSERT_EQ(init.status, 0) << init.output;
  const auto superuser_file = folder / ".qx_embedded_owner_password.postgres";
  EXPECT_EQ(init.output,
            "Initialised " + data + "; the superuser 'postgres' password is in " + superuser_file.string() + ".\n");
  struct stat st {};
  ASSERT_EQ(::stat(superuser_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto started = run({}, {"server", "start", "--data-dir", data, "--port", port});
  ASSERT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output, "Started the server of " + data + " on port " + port + ".\n");
  auto again = run({}, {"server", "start", "--data-dir", data, "--port", port});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output, "The server of " + data + " is already running.\n");
  const std::string other = std::to_string(std::stoi(port) + 1);
  auto mismatch = run({}, {"server", "start", "--data-dir", data, "--port", other});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(
      mismatch.output.find("listens on port " + port + " while the `database_server:` URL configures port " + other),
      std::string::npos)
      << mismatch.output;

  auto created =
      run({"QX_ADMIN_PASSWORD=administrator"}, {"db", "create", "--host", "localhost", "--port", port, "--dbname",
                                                "postgres", "--server-user", "postgres", "--data-dir", data});
  EXPECT_EQ(created.status, 0) << created.output;
  EXPECT_NE(created.output.find("Created the catalog in schema 'postgres_apiserver'"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder / ".qx_embedded_owner_password.postgres_apiserver"));

  auto stopped = run({}, {"server", "stop", "--data-dir", data});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(stopped.output, "Stopped the server of " + data + ".\n");
  auto stopped_again = run({}, {"server", "stop", "--data-dir", data});
  EXPECT_EQ(stopped_again.status, 0) << stopped_again.output;
  EXPECT_EQ(stopped_again.output, "The server of " + data + " is not running.\n");
  std::filesystem::remove_all(folder);
}

// The agent store: `aiagent create` provisions, installs and seeds it from the baseline files;
// `aiagent upgrade` steps an older schema forward and seeds it again.
TEST_F(DbManager, AgentStoreIsCreatedSeededUpgradedAndSeededAgain) {
  const auto dir = std::filesystem::temp_directory_path() / ("mgr_baseline_" + suffix_);
  std::filesystem::create_directories(dir);
  const auto documents = dir / "baseline.jsonl", embeddings = dir / "baseline_embeddings.jsonl";
  std::ofstream(documents) << "{\"kind\":\"skill\",\"doc_id\":\"a\",\"payload\":{}}\n";
  std::ofstream(embeddings) << "";
  const std::vector<std::string> env = {"QX_DB_OWNER_PASSWORD=owner pw",
                                        "QX_AIAGENT_BASELINE_FILE=" + documents.string(),
                                        "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=" + embeddings.string()};
  auto args = [&](const std::string& command) {
    auto a = connection(command);
    a[0] = "aiagent";
    if (command == "create") {
      a.push_back("--server-user");
      a.push_back(qx::testing::postgres().superuser);
    }
    return a;
  };
  auto sql = [&](const std::string& text) {
    const auto& pg = qx::testing::postgres();
    return qx::testing::run_async([&]() -> asio::awaitable<std::string> {
      auto c = (co_await PgConnection::connect(pg.settings(schema_, "owner pw"), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + quote_identifier(schema_))).value();
      auto rows = (co_await c->query(text)).value();
      co_return rows.rows() > 0 ? std::string(rows.value(0, 0)) : std::string();
    });
  };

  auto upgraded_early = run(env, args("upgrade"));
  EXPECT_EQ(upgraded_early.status, 1) << upgraded_early.output; // nothing to upgrade yet
  auto created = run(env, args("create"));
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_NE(created.output.find("Created the agent store in schema '" + schema_ + "'"), std::string::npos)
      << created.output;
  EXPECT_EQ(sql("SELECT string_agg(doc_id, ',') FROM registry WHERE system"), "a");
  EXPECT_EQ(sql("SELECT value FROM quorilex_system WHERE name = 'db_version'"), "1");
  auto again = run(env, args("create"));
  EXPECT_EQ(again.status, 1); // already there, and the hint names commands that exist
  EXPECT_NE(again.output.find("Cannot create the database: the agent store in schema '" + schema_ +
                              "' already present. Create provisions a fresh database; run 'qx_dbmanager aiagent "
                              "upgrade' to bring an existing one up to date, or drop the schema (DROP SCHEMA \"" +
                              schema_ + "\" CASCADE) to create it anew."),
            std::string::npos)
      << again.output;

  // From the only earlier version, with a changed baseline: the next upgrade converges both.
  sql("UPDATE quorilex_system SET value = '0' WHERE name = 'db_version' RETURNING value");
  std::ofstream(documents) << "{\"kind\":\"skill\",\"doc_id\":\"b\"}\n";
  auto upgraded = run(env, args("upgrade"));
  ASSERT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_NE(upgraded.output.find("The agent store in schema '" + schema_ + "' is at schema version 1"),
            std::string::npos);
  EXPECT_EQ(sql("SELECT value FROM quorilex_system WHERE name = 'db_version'"), "1");
  EXPECT_EQ(sql("SELECT string_agg(doc_id, ',') FROM registry WHERE system"), "b");

  // A newer store is left alone.
  sql("UPDATE quorilex_system SET value = '2' WHERE name = 'db_version' RETURNING value");
  auto newer = run(env, args("upgrade"));
  EXPECT_EQ(newer.status, 1);
  EXPECT_NE(newer.output.find("at version '2'"), std::string::npos) << newer.output;
  std::filesystem::remove_all(dir);
}

// Every input of `aiagent create` is checked before the first change: a baseline that cannot be
// located, read or parsed leaves no role and no schema behind, and names the setting to mend.
TEST_F(DbManager, AgentStoreBaselineIsCheckedBeforeAnythingIsChanged) {
  const auto dir = std::filesystem::temp_directory_path() / ("mgr_nobaseline_" + suffix_);
  std::filesystem::create_directories(dir);
  const auto documents = dir / "baseline.jsonl", embeddings = dir / "baseline_embeddings.jsonl";
  const auto missing = dir / "missing.jsonl";
  std::ofstream(documents) << "{\"kind\":\"skill\",\"doc_id\":\"a\",\"payload\":{}}\n";
  std::ofstream(embeddings) << "";
  const auto broken = dir / "broken.jsonl";
  std::ofstream(broken) << "{\"kind\": \n";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      // Neither variable: the agent package's resolver is asked, and is not installed here.
      {{}, {"QX_AIAGENT_BASELINE_FILE / QX_AIAGENT_BASELINE_EMBEDDINGS_FILE"}},
      {{"QX_AIAGENT_BASELINE_FILE=" + missing.string(), "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=" + embeddings.string()},
       {"cannot read baseline " + missing.string() + " (No such file or directory",
        "QX_AIAGENT_BASELINE_FILE names this file; set it to the registry documents' file (JSON lines)"}},
      {{"QX_AIAGENT_BASELINE_FILE=" + documents.string(), "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=" + missing.string()},
       {"cannot read baseline " + missing.string() + " (No such file or directory",
        "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE names this file; set it to the embeddings' file (JSON lines)"}},
      {{"QX_AIAGENT_BASELINE_FILE=" + broken.string(), "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=" + embeddings.string()},
       {"baseline.jsonl: malformed row", "mend the file, or set QX_AIAGENT_BASELINE_FILE and "
                                         "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE to other baseline files"}},
  };
  auto args = connection("create");
  args[0] = "aiagent";
  args.push_back("--server-user");
  args.push_back(qx::testing::postgres().superuser);
  for (const Case& c : cases) {
    auto env = c.env;
    env.push_back("QX_DB_OWNER_PASSWORD=owner pw");
    auto outcome = run(env, args);
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_TRUE(outcome.output.starts_with("Error: The agent store's baseline is not usable, nothing was changed: "))
        << outcome.output;
    for (const std::string& text : c.said)
      EXPECT_NE(outcome.output.find(text), std::string::npos) << text << "\n" << outcome.output;
    EXPECT_EQ(outcome.output.find("panic"), std::string::npos) << outcome.output;
    EXPECT_EQ(schema_objects(), "0 0") << outcome.output;
  }

  // With its files the same command creates the store.
  auto created = run({"QX_DB_OWNER_PASSWORD=owner pw", "QX_AIAGENT_BASELINE_FILE=" + documents.string(),
                      "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=" + embeddings.string()},
                     args);
  EXPECT_EQ(created.status, 0) << created.output;
  EXPECT_EQ(schema_objects(), "1 1");
  std::filesystem::remove_all(dir);
}

TEST_F(DbManager, HelpGivesEachCommandsDefaultSchema) {
  auto agent = run({}, {"aiagent", "create", "--help"});
  EXPECT_EQ(agent.status, 0) << agent.output;
  EXPECT_NE(agent.output.find("Schema of the agent store (default: qx_aiagent)"), std::string::npos) << agent.output;
  EXPECT_EQ(agent.output.find("_apiserver"), std::string::npos) << agent.output;
  auto catalog = run({}, {"db", "create", "--help"});
  EXPECT_NE(catalog.output.find("Schema of the catalog (default: <database>_apiserver)"), std::string::npos)
      << catalog.output;
}

} // namespace dbmanager_test
