#pragma once
// The PostgreSQL server of a local instance: initialise its data folder, start and stop it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog.hpp"

namespace qx::dbmanager {

struct ServerOptions {
  std::optional<std::filesystem::path> data_dir; // else QX_DATABASE_DIR or QX_URI_REPOSITORY/database
  std::uint16_t port = 5432;
  std::filesystem::path pg_bin;     // the folder of initdb and pg_ctl
  std::string os_user = "postgres"; // who runs the server when we are root
};

// The folder of PostgreSQL's programs: QX_PG_BIN, else the newest /usr/lib/postgresql/<n>/bin.
std::filesystem::path default_pg_bin();

// Creates the data folder with the superuser "postgres", whose password is made up and written to
// the owner-password file beside the data folder.
std::expected<std::string, Failure> server_init(const ServerOptions& options);
std::expected<std::string, Failure> server_start(const ServerOptions& options);
std::expected<std::string, Failure> server_stop(const ServerOptions& options);

} // namespace qx::dbmanager
