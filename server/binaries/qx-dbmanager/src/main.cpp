// qx_dbmanager: creates and upgrades the catalog and the agent store, and runs a local instance's
// PostgreSQL.
// The server itself never provisions, installs, upgrades or starts a database.

#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "catalog.hpp"
#include "embedded.hpp"

namespace {

using qx::dbmanager::Failure;

// The exit status comes from the Failure: 2 for a configuration mistake, 1 otherwise. Success
// messages bring their own newline, error texts get one here, and the two go to different streams
// so a script can capture the result alone.
int report(const std::expected<std::string, Failure>& outcome) {
  if (!outcome) {
    std::cerr << "Error: " << outcome.error().text << "\n";
    return outcome.error().exit_code;
  }
  std::cout << *outcome << std::flush;
  return 0;
}

// Runs one coroutine to its end on the calling thread and turns its outcome into the exit status.
// The awaitable is lazy, so its body does not start before io.run().
int run_async(boost::asio::awaitable<std::expected<std::string, Failure>> task) {
  boost::asio::io_context io;
  // Stands if run() returns without the completion handler having been called.
  std::expected<std::string, Failure> outcome = std::unexpected(Failure{1, "interrupted"});
  // The handler writes to outcome by reference; that works because run() is called below, while
  // outcome is still in scope.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::expected<std::string, Failure> r) {
    // A std::exception that escapes the coroutine arrives here instead of a result; it is rethrown
    // to get at its text and becomes an ordinary failure with status 1.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome = std::unexpected(Failure{1, ex.what()});
      }
      return;
    }
    outcome = std::move(r);
  });
  io.run();
  return report(outcome);
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"Creates and upgrades the Quorilex catalog database and runs a local instance's PostgreSQL.\n"
               "Connections take libpq's defaults and the PG* environment variables (PGHOST, PGPORT, PGDATABASE,\n"
               "PGUSER, PGPASSWORD, ...) where an option is not given.",
               "qx_dbmanager"};
  // Exactly one subcommand is required here and again in each of the three groups. The chain of
  // tests at the end relies on this.
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Log every statement and step");

  // One object serves the four db and aiagent commands, since a run picks just one of them. CLI11
  // keeps references to the fields, so db must outlive the parse.
  qx::dbmanager::DbOptions db;
  auto* db_cmd = app.add_subcommand("db", "The catalog database")->require_subcommand(1);
  // The schema's default differs: the catalog's is named after the database, the agent store's is fixed.
  auto add_db_options = [&](CLI::App* cmd, const std::string& schema_help) {
    // These bind to std::optional fields: an option not given stays empty, and that is how
    // catalog.cpp knows to try the environment or derive a default.
    cmd->add_option("--host", db.host, "Server host or socket folder");
    cmd->add_option("--port", db.port, "Server port");
    cmd->add_option("--dbname", db.dbname, "Database");
    cmd->add_option("--schema", db.schema, schema_help);
    cmd->add_option("--owner", db.owner,
                    "Role that owns the schema (default: the schema's name); its password is "
                    "QX_DB_OWNER_PASSWORD or the local instance's password file");
    cmd->add_option("--app-role", db.app_role, "Role that serving connections switch to (default: qx_app)");
    cmd->add_option("--data-dir", db.data_dir,
                    "Local instance's data folder, beside which its password files lie (default: QX_DATABASE_DIR "
                    "or QX_URI_REPOSITORY/database)");
  };
  auto* create = db_cmd->add_subcommand(
      "create", "Provision the owner role, the schema and the application role through the privileged connection, "
                "then install the catalog with its seed rows. The administrator's password is read from "
                "--admin-password-file, QX_ADMIN_PASSWORD or (as an Argon2id PHC hash) QX_ADMIN_PASSWORD_HASH; "
                "without one it is generated and printed once");
  const std::string catalog_schema = "Schema of the catalog (default: <database>_apiserver)";
  add_db_options(create, catalog_schema);
  // Offered for create and not for upgrade, which connects as the owner and does not open the
  // privileged connection.
  create->add_option("--server-user", db.server_user,
                     "Privileged role that creates roles and schemas (default: "
                     "PGUSER; password: PGPASSWORD, ~/.pgpass or the local "
                     "instance's password file)");
  // The aiagent commands lack this option, as the administrator belongs to the catalog.
  create->add_option("--admin-password-file", db.admin_password_file,
                     "File whose first line is the administrator's "
                     "password");
  auto* upgrade = db_cmd->add_subcommand("upgrade", "Bring an existing catalog up to this program's schema version, "
                                                    "connected as the schema's owner");
  add_db_options(upgrade, catalog_schema);

  // The agent store takes the same options; its schema is "qx_aiagent" unless --schema names another.
  auto* agent_cmd = app.add_subcommand("aiagent", "The agent store's database")->require_subcommand(1);
  auto* agent_create = agent_cmd->add_subcommand(
      "create", "Provision the owner role, the schema and the application role through the privileged connection, "
                "install the agent store and seed it from the baseline (QX_AIAGENT_BASELINE_FILE and "
                "QX_AIAGENT_BASELINE_EMBEDDINGS_FILE, else the agent package's resolver); the baseline is read "
                "before anything is changed");
  const std::string agent_schema = "Schema of the agent store (default: qx_aiagent)";
  add_db_options(agent_create, agent_schema);
  agent_create->add_option("--server-user", db.server_user,
                           "Privileged role that creates roles and schemas (default: PGUSER)");
  auto* agent_upgrade = agent_cmd->add_subcommand(
      "upgrade", "Bring an existing agent store up to this program's schema version and seed it again from the "
                 "baseline, connected as the schema's owner");
  add_db_options(agent_upgrade, agent_schema);

  qx::dbmanager::ServerOptions server;
  // Set before parsing, so that --pg-bin replaces it when given.
  server.pg_bin = qx::dbmanager::default_pg_bin();
  auto* server_cmd = app.add_subcommand("server", "A local instance's PostgreSQL server")->require_subcommand(1);
  auto add_server_options = [&](CLI::App* cmd) {
    cmd->add_option("--data-dir", server.data_dir,
                    "Data folder (default: QX_DATABASE_DIR or QX_URI_REPOSITORY/database)");
    // capture_default_str records the field's value at this moment for the help text, here 5432,
    // so a default must be in place before this lambda is called.
    cmd->add_option("--port", server.port, "Port to listen on, on localhost")->capture_default_str();
    cmd->add_option("--pg-bin", server.pg_bin,
                    "Folder of initdb and pg_ctl (default: QX_PG_BIN or the newest "
                    "/usr/lib/postgresql/<version>/bin)");
    cmd->add_option("--os-user", server.os_user, "Account the server runs as when started by root")
        ->capture_default_str();
  };
  auto* init = server_cmd->add_subcommand(
      "init", "Initialise the data folder; the superuser 'postgres' gets a generated password, written to "
              ".qx_embedded_owner_password.postgres beside the data folder (mode 0600)");
  auto* start = server_cmd->add_subcommand("start", "Start the server and wait until it accepts connections");
  auto* stop = server_cmd->add_subcommand("stop", "Stop the server");
  for (auto* cmd : {init, start, stop})
    add_server_options(cmd);

  // On a parse error, and also for --help, the macro prints the text and returns from main, so the
  // code below sees a complete command.
  CLI11_PARSE(app, argc, argv);
  // Warnings and worse are logged by default, so a normal run prints little besides its report.
  spdlog::set_level(verbose ? spdlog::level::debug : spdlog::level::warn);

  // db is passed by value, so the coroutine works on its own copy.
  if (create->parsed())
    return run_async(qx::dbmanager::create_catalog(db));
  if (upgrade->parsed())
    return run_async(qx::dbmanager::upgrade_catalog(db));
  if (agent_create->parsed())
    return run_async(qx::dbmanager::create_agent_store(db));
  if (agent_upgrade->parsed())
    return run_async(qx::dbmanager::upgrade_agent_store(db));
  // The server operations are blocking functions and need no io_context.
  if (init->parsed())
    return report(qx::dbmanager::server_init(server));
  if (start->parsed())
    return report(qx::dbmanager::server_start(server));
  // With one subcommand required, stop is the one left when none of the tests above matched.
  return report(qx::dbmanager::server_stop(server));
}
