#pragma once
// `db create` and `db upgrade` (and `aiagent create` and `aiagent upgrade`): the roles, schema and
// tables of the catalog (of the agent store) through the components' provisioning, install and
// upgrade operations.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qx::dbmanager {

// What failed, for the operator; configuration mistakes exit with 2, everything else with 1.
struct Failure {
  int exit_code = 1;
  std::string text;
};

struct DbOptions {
  std::optional<std::string> host, port, dbname; // else libpq's defaults and the PG* variables
  std::optional<std::string> server_user;        // the privileged role that creates roles and schemas
  std::optional<std::string> schema;             // else <database>_apiserver
  std::optional<std::string> owner;              // else the schema's name
  std::optional<std::string> app_role;           // else qx_app
  std::optional<std::filesystem::path> data_dir; // a local instance's data folder, for its password files
  std::optional<std::filesystem::path> admin_password_file;
};

// The data folder of the local instance: the option, QX_DATABASE_DIR, or QX_URI_REPOSITORY's
// "database" subfolder.
std::optional<std::filesystem::path> resolve_data_dir(const std::optional<std::filesystem::path>& option);

// Provisions owner, schema and application role, installs the catalog with its seed rows and sets
// the administrator's password. Returns what to tell the operator.
boost::asio::awaitable<std::expected<std::string, Failure>> create_catalog(DbOptions options);
// Brings an existing catalog up to the program's schema version.
boost::asio::awaitable<std::expected<std::string, Failure>> upgrade_catalog(DbOptions options);
// The same for the agent store (schema "qx_aiagent" unless named), each followed by its baseline
// seeding.
boost::asio::awaitable<std::expected<std::string, Failure>> create_agent_store(DbOptions options);
boost::asio::awaitable<std::expected<std::string, Failure>> upgrade_agent_store(DbOptions options);

} // namespace qx::dbmanager
