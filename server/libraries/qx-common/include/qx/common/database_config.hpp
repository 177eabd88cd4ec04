#pragma once
// The database entries of the server configuration: one entry per database component under
// `database`, and the privileged server connection under `database_server`. An entry as written
// (ComponentConfigShape) is checked into a usable one (DbConfig) while the configuration is read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "qx/common/logging.hpp"
#include "qx/common/tokens.hpp"
#include "qx/objects/dxo/config_reader.hpp"

namespace qx::objects {
// clang-format off
#define QX_PG_SSL_MODE(V)       \
  V(Disable, "disable")         \
  V(Allow, "allow")             \
  V(Prefer, "prefer")           \
  V(Require, "require")         \
  V(VerifyCa, "verify-ca")      \
  V(VerifyFull, "verify-full")
QX_TYPED_ENUM(PgSslModeConfig, QX_PG_SSL_MODE, "")
#undef QX_PG_SSL_MODE
// clang-format on
} // namespace qx::objects

namespace qx::common {

using objects::PgSslModeConfig;
using objects::dxo::ConfigIssue;
using objects::dxo::ConfigResult;
using objects::dxo::Exact;
using objects::dxo::Node;

// Level names read as written: a text naming a level in any case ("OFF" to "TRACE"), without the
// reader's conversions between kinds. Written as the upper-case name.
ConfigResult<LogLevel> config_read_value(const Node& node, std::type_identity<LogLevel>);
void json_write(boost::json::value& out, LogLevel level);

struct PostgresConfig {
  std::string host = "localhost";
  std::uint16_t port = 5432;
  std::optional<std::string> socket;
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<std::string> password;
  PgSslModeConfig ssl_mode = PgSslModeConfig::Prefer;
  std::optional<std::string> ssl_root_cert;
  std::optional<std::string> ssl_root_cert_pem;
  std::optional<std::string> ssl_client_cert;
  std::optional<std::string> ssl_client_cert_pem;
  std::optional<std::string> ssl_client_key;
  std::optional<std::string> ssl_client_key_pem;
  // Absent: the driver's own default.
  std::optional<std::uint64_t> statement_cache_capacity;
  std::optional<std::string> application_name;
  std::optional<std::int8_t> extra_float_digits;
  // Run-time parameters set on each connection (name to value).
  std::map<std::string, std::string> options;
  LogLevel log_statements = LogLevel::Off;
  LogLevel log_slow_statements = LogLevel::Warn;
  // Seconds.
  Exact<std::uint64_t> log_slow_statements_threshold{5};

  friend bool operator==(const PostgresConfig&, const PostgresConfig&) = default;
};
QX_RECORD(PostgresConfig, (host, port, socket, database, username, password, ssl_mode, ssl_root_cert, ssl_root_cert_pem,
                           ssl_client_cert, ssl_client_cert_pem, ssl_client_key, ssl_client_key_pem,
                           statement_cache_capacity, application_name, extra_float_digits, options, log_statements,
                           log_slow_statements, log_slow_statements_threshold))
QX_RECORD_DEFAULTS(PostgresConfig, "host", "port", "ssl_mode", "options", "log_statements", "log_slow_statements",
                   "log_slow_statements_threshold")
QX_RECORD_TABLE_ONLY(PostgresConfig)

// Connection-pool settings; durations in seconds, null meaning no limit.
struct PoolConfig {
  std::uint32_t min_connections = 1;
  std::uint32_t max_connections = 10;
  std::uint64_t acquire_timeout = 30;
  std::optional<std::uint64_t> max_lifetime = 3600;
  std::optional<std::uint64_t> idle_timeout = 60;
  bool test_before_acquire = true;
  LogLevel acquire_time_level = LogLevel::Off;
  LogLevel acquire_slow_level = LogLevel::Off;
  std::uint64_t acquire_slow_threshold = 2;

  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};
QX_RECORD(PoolConfig, (min_connections, max_connections, acquire_timeout, max_lifetime, idle_timeout,
                       test_before_acquire, acquire_time_level, acquire_slow_level, acquire_slow_threshold))
QX_RECORD_DEFAULTS(PoolConfig, "min_connections", "max_connections", "acquire_timeout", "max_lifetime", "idle_timeout",
                   "test_before_acquire", "acquire_time_level", "acquire_slow_level", "acquire_slow_threshold")

// One database entry as written.
struct ComponentConfigShape {
  std::optional<PostgresConfig> postgres;
  std::optional<std::string> schema;
  std::optional<std::string> app_role;
  PoolConfig pool;
};
QX_RECORD(ComponentConfigShape, (postgres, schema, app_role, pool))
QX_RECORD_DEFAULTS(ComponentConfigShape, "pool")
QX_RECORD_DENY_UNKNOWN(ComponentConfigShape)

// One database entry after its check: exactly one backend.
struct DbConfig {
  PostgresConfig postgres;
  std::optional<std::string> schema;
  std::optional<std::string> app_role;
  PoolConfig pool;

  friend bool operator==(const DbConfig&, const DbConfig&) = default;
};
QX_RECORD(DbConfig, (postgres, schema, app_role, pool))

// The entry's check; an entry without a backend is refused with the database layer's text.
ConfigResult<DbConfig> db_config_from_shape(ComponentConfigShape shape);
ConfigResult<DbConfig> config_read_value(const Node& node, std::type_identity<DbConfig>);
// An entry that may be left out, but not given as null (`database_server`).
ConfigResult<std::optional<DbConfig>> config_read_value(const Node& node, std::type_identity<std::optional<DbConfig>>);

// The entry as written out. Masked: the password and the three inline certificates and key show
// "***".
boost::json::value db_config_to_json(const DbConfig& config, SecretForm form = SecretForm::Masked);

} // namespace qx::common
