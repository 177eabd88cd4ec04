/*
 * Turns the configured database entries into open connection pools, one for each registered
 * component, and lets the components check them. The registry drives the work: entries are matched
 * to components by name, each matched entry becomes libpq connection parameters plus pool limits,
 * and the opened pools are kept under the same names for the later check. Failures come back as
 * DbError values, and the first one ends the step it occurs in.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "qx/common/env.hpp"
#include "qx/database/component.hpp"
#include "qx/database/memory_files.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

using database::DbError;
using V = DbError::Variant;

// A literal configuration value, not expanded by the shell. As a password it stands for the
// content of the owner role's password file; as a user name it is refused.
constexpr std::string_view embedded_marker = "${embedded}";
// PostgreSQL cuts identifiers at 63 bytes without a word.
constexpr std::size_t max_identifier_length = 63;

// A run-time parameter for libpq's "options": spaces and backslashes escaped by a backslash.
std::string option_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// QX_DATABASE_DIR wins over QX_URI_REPOSITORY, and a variable set to empty text counts as unset.
std::optional<std::filesystem::path> database_dir() {
  if (auto dir = common::env_text("QX_DATABASE_DIR"); dir && !dir->empty())
    return std::filesystem::path(*dir);
  if (auto repository = common::env_text("QX_URI_REPOSITORY"); repository && !repository->empty())
    return std::filesystem::path(*repository) / "database";
  return std::nullopt;
}

std::expected<std::string, DbError> embedded_owner_password(const std::string& role) {
  auto dir = database_dir();
  if (!dir)
    return std::unexpected(DbError::of(V::MissingDatabaseDir));
  // The file lies beside the database folder, not in it: with QX_URI_REPOSITORY=/srv/repo and role
  // app it is /srv/repo/.qx_embedded_owner_password.app.
  const auto path = dir->parent_path() / (".qx_embedded_owner_password." + role);
  // Takes the error number as an argument, so errno is read at the call, before formatting can
  // change it.
  auto failed = [](int code) {
    return std::unexpected(DbError::with_text(
        V::EmbeddedPostgres, fmt::format("read owner password file: {} (os error {})", std::strerror(code), code)));
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return failed(errno);
  std::string password;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
    password.append(buffer, got);
  // fread returns 0 at the end of the file and on a failure alike; only ferror tells a complete
  // password from a cut one.
  if (std::ferror(file.get()))
    return failed(errno);
  // Strips the line breaks at the end only; spaces stay part of the password.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();
  return password;
}

} // namespace

// Components and entries must match both ways: a component without an entry fails, and so does an
// entry whose key no component has.
std::expected<void, DbError> validate_database_config(const std::map<std::string, common::DbConfig>& entries) {
  auto components = database::registered_components();
  if (components.empty())
    return std::unexpected(DbError::of(V::NoComponentsRegistered));
  for (const database::DatabaseComponent* component : components)
    if (!entries.contains(std::string(component->name())))
      return std::unexpected(DbError::with_text(V::MissingComponentEntry, std::string(component->name())));
  for (const auto& [key, entry] : entries)
    if (auto known = database::find_component(key); !known)
      return std::unexpected(std::move(known).error());
  return {};
}

std::expected<database::ServingPoolSettings, DbError> serving_settings(const common::DbConfig& entry) {
  const common::PostgresConfig& pg = entry.postgres;
  // Must come before the password is resolved, since the user name becomes part of the password
  // file's name.
  if (pg.username && *pg.username == embedded_marker)
    return std::unexpected(DbError::of(V::EmbeddedUsernameNotAllowed));
  // The owner role is named after the schema unless the entry names it.
  const std::optional<std::string> user = pg.username ? pg.username : entry.schema;
  // A longer name is refused because its cut form could denote another role or schema. The size
  // counts bytes: 63 pass, 64 fail. Unset names are skipped.
  for (const std::optional<std::string>* name : {&user, &entry.app_role, &entry.schema})
    if (*name && (*name)->size() > max_identifier_length)
      return std::unexpected(DbError::with_text(V::IdentifierTooLong, **name));

  database::ServingPoolSettings s;
  auto& c = s.connection;
  // A socket takes precedence over the host. libpq reads a host that starts with a slash as a
  // socket folder, and the port still counts there, as part of the socket file's name.
  c.emplace_back("host", pg.socket ? *pg.socket : pg.host);
  c.emplace_back("port", std::to_string(pg.port));
  if (pg.database)
    c.emplace_back("dbname", *pg.database);
  if (user)
    c.emplace_back("user", *user);
  if (pg.password) {
    if (*pg.password == embedded_marker) {
      // No user is known when the entry gives neither a username nor a schema, and then no
      // password file can be named.
      if (!user)
        return std::unexpected(DbError::of(V::MissingCredentials));
      auto password = QX_TRY(embedded_owner_password(*user));
      c.emplace_back("password", std::move(password));
    } else {
      c.emplace_back("password", *pg.password);
    }
  }
  c.emplace_back("sslmode", fmt::format("{}", pg.ssl_mode));
  // The driver reads certificates and keys from files only: one given inline is held in a file of the
  // process's memory, and is taken over the file named beside it.
  const struct {
    // The members refer to the optionals in the entry, so no certificate or key text is copied
    // into the table.
    std::string_view key, inline_name;
    const std::optional<std::string>&file, &pem;
  } tls_files[] = {{"sslrootcert", "ssl_root_cert_pem", pg.ssl_root_cert, pg.ssl_root_cert_pem},
                   {"sslcert", "ssl_client_cert_pem", pg.ssl_client_cert, pg.ssl_client_cert_pem},
                   {"sslkey", "ssl_client_key_pem", pg.ssl_client_key, pg.ssl_client_key_pem}};
  for (const auto& f : tls_files) {
    if (f.pem) {
      auto path = database::memory_file(f.inline_name, *f.pem);
      if (!path)
        return std::unexpected(DbError::with_driver(V::FailedToConnectToDatabase, std::move(path).error()));
      c.emplace_back(f.key, std::move(*path));
    } else if (f.file) {
      c.emplace_back(f.key, *f.file);
    }
  }
  if (pg.application_name)
    c.emplace_back("application_name", *pg.application_name);
  std::string options;
  auto add_option = [&](std::string_view name, std::string_view value) {
    if (!options.empty())
      options += ' ';
    options += fmt::format("-c {}={}", name, option_value(value));
  };
  if (pg.extra_float_digits)
    add_option("extra_float_digits", std::to_string(*pg.extra_float_digits));
  for (const auto& [name, value] : pg.options)
    add_option(name, value);
  if (!options.empty())
    c.emplace_back("options", std::move(options));

  const common::PoolConfig& p = entry.pool;
  s.pool.max_connections = p.max_connections;
  s.pool.min_connections = p.min_connections;
  s.pool.acquire_timeout = std::chrono::seconds(p.acquire_timeout);
  // The optional limits are assigned only when configured; otherwise the default in
  // ServingPoolSettings stays.
  if (p.max_lifetime)
    s.pool.max_lifetime = std::chrono::seconds(*p.max_lifetime);
  if (p.idle_timeout)
    s.pool.idle_timeout = std::chrono::seconds(*p.idle_timeout);
  s.pool.test_before_acquire = p.test_before_acquire;
  s.pool.acquire_time_level = p.acquire_time_level;
  s.pool.acquire_slow_level = p.acquire_slow_level;
  s.pool.acquire_slow_threshold = std::chrono::seconds(p.acquire_slow_threshold);
  if (pg.statement_cache_capacity)
    s.pool.statement_cache_capacity = static_cast<std::size_t>(*pg.statement_cache_capacity);
  s.schema = entry.schema;
  s.app_role = entry.app_role;
  return s;
}

// Opens the pools one after another in registry order. On a failure the function returns without
// the map, so the caller never gets a partial set. Entries for unregistered names are passed over
// here; validate_database_config is what rejects them.
boost::asio::awaitable<std::expected<ServingPools, DbError>>
open_serving_pools(const std::map<std::string, common::DbConfig>& entries) {
  ServingPools pools;
  for (const database::DatabaseComponent* component : database::registered_components()) {
    auto entry = entries.find(std::string(component->name()));
    if (entry == entries.end())
      co_return std::unexpected(DbError::with_text(V::MissingComponentEntry, std::string(component->name())));
    QX_CO_TRY(auto settings, serving_settings(entry->second));
    QX_CO_TRY(auto pool, co_await database::open_serving_pool(std::move(settings)));
    pools.emplace(std::string(component->name()), std::move(pool));
  }
  co_return pools;
}

boost::asio::awaitable<std::expected<void, DbError>> check_components(const ServingPools& pools) {
  for (const database::DatabaseComponent* component : database::registered_components()) {
    auto pool = pools.find(component->name());
    // A component without a pool is an error, not a skipped check, and the test also guards the
    // dereference below.
    if (pool == pools.end())
      co_return std::unexpected(DbError::with_text(V::UnknownSchemaEntry, std::string(component->name())));
    QX_CO_CHECK(co_await component->check(*pool->second));
  }
  co_return std::expected<void, DbError>{};
}

} // namespace qx::server
