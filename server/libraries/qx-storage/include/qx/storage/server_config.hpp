#pragma once
// The server configuration record, read once at start-up from the merged configuration layers.
// It lives here because it holds the storage mounts as well as the token and database settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "qx/common/database_config.hpp"
#include "qx/common/tokens.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/objects/dxo/config_reader.hpp"
#include "qx/objects/types/addresses.hpp"
#include "qx/storage/mount.hpp"

namespace qx::common {
BOOST_DESCRIBE_STRUCT(JwtConfig, (), (secret, access_token_expiration, refresh_token_expiration))
constexpr std::string_view record_name(std::type_identity<JwtConfig>) { return "JwtConfig"; }
QX_RECORD_DEFAULTS(JwtConfig, "refresh_token_expiration")
ConfigResult<JwtSecret> config_read_value(const Node& node, std::type_identity<JwtSecret>);
// Printed forms never show the secret.
void json_write(boost::json::value& out, const JwtSecret& secret);
} // namespace qx::common

namespace qx::storage {
constexpr std::string_view record_name(std::type_identity<MountDef>) { return "MountDef"; }
} // namespace qx::storage

namespace qx::objects {
// Listen addresses: a non-empty list of texts, each an IP literal and a port ("[::1]:2457").
dxo::ConfigResult<AddressList> config_read_value(const dxo::Node& node, std::type_identity<AddressList>);
void json_write(boost::json::value& out, const AddressList& addresses);
// Agent service addresses: a non-empty list of network authorities.
dxo::ConfigResult<AuthorityList> config_read_value(const dxo::Node& node, std::type_identity<AuthorityList>);
void json_write(boost::json::value& out, const AuthorityList& authorities);
} // namespace qx::objects

namespace qx::storage {

struct PasswordHashingConfig {
  std::string algorithm;
  std::uint64_t version = 0;
  std::uint64_t memory_cost_mib = 0;
  std::uint64_t time_cost = 0;
  std::uint64_t parallelism_cost = 0;
  std::uint64_t kdf_len = 0;

  friend bool operator==(const PasswordHashingConfig&, const PasswordHashingConfig&) = default;
};
QX_RECORD(PasswordHashingConfig, (algorithm, version, memory_cost_mib, time_cost, parallelism_cost, kdf_len))

// Exactly one of the two is meant to be given; the launcher checks that.
struct StorageConfig {
  std::optional<std::string> url;
  std::optional<std::vector<MountDef>> mounts;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};
QX_RECORD(StorageConfig, (url, mounts))
QX_RECORD_TABLE_ONLY(StorageConfig)

struct Config {
  objects::AddressList addresses;
  objects::AddressList internal_addresses;
  std::optional<std::string> advertised_internal_host;
  PasswordHashingConfig password;
  common::JwtConfig jwt;
  std::int64_t request_timeout;
  // Seconds; zero or less means the default.
  std::int64_t check_frequency;
  std::int64_t stuck_requested_timeout;
  std::int64_t max_functions_per_tick;
  std::int64_t tick_timeout;
  std::int64_t recovery_tick_timeout;
  std::int64_t dispatch_grace;
  std::int64_t max_pre_running_time;
  // Seconds; none (also for zero or less) means no limit.
  std::optional<std::int64_t> max_running_time;
  std::int64_t max_completion_time;
  std::int64_t max_recoveries_per_tick;
  // The most bytes a table sample's file may have; zero or less means the default.
  std::int64_t sample_max_bytes;
  // The most bytes of temporary files a table sample's engine may write; zero or less means the default.
  std::int64_t sample_max_temp_bytes;
  // The most bytes a function bundle may have; zero or less means the default.
  std::int64_t bundle_max_bytes;
  std::string ssl_folder;
  std::map<std::string, common::DbConfig> database;
  std::optional<common::DbConfig> database_server;
  std::optional<StorageConfig> storage;
  std::optional<std::string> resources_folder;
  objects::TransactionBy transaction_by;
  objects::Orchestrator orchestrator;
  objects::SecurityMode security_mode;
  objects::AuthorityList agent_addresses;
  // The access-token id (jti) of the agent service's provisioned bearer token, whose session the
  // start-up seeds. A setting, so that an installation can choose its own; absent means the
  // built-in id, which the launcher's default record also shows.
  std::optional<std::string> aiagent_access_token_id;

  friend bool operator==(const Config&, const Config&) = default;
};
QX_RECORD(Config,
          (addresses, internal_addresses, advertised_internal_host, password, jwt, request_timeout, check_frequency,
           stuck_requested_timeout, max_functions_per_tick, tick_timeout, recovery_tick_timeout, dispatch_grace,
           max_pre_running_time, max_running_time, max_completion_time, max_recoveries_per_tick, sample_max_bytes,
           sample_max_temp_bytes, bundle_max_bytes, ssl_folder, database, database_server, storage, resources_folder,
           transaction_by, orchestrator, security_mode, agent_addresses, aiagent_access_token_id))
QX_RECORD_DEFAULTS(Config, "check_frequency", "stuck_requested_timeout", "max_functions_per_tick", "tick_timeout",
                   "recovery_tick_timeout", "dispatch_grace", "max_pre_running_time", "max_completion_time",
                   "max_recoveries_per_tick", "sample_max_bytes", "sample_max_temp_bytes", "bundle_max_bytes",
                   "database", "transaction_by", "orchestrator", "security_mode")
QX_RECORD_TABLE_ONLY(Config)

// Positive-or-default keys take their default for zero or less; a running-time limit of zero or
// less is no limit.
void config_normalize(Config& config);

// Reads the configuration tree; the failure's message is the reader's.
Result<Config> read_server_config(const objects::dxo::Node& tree);

// The configuration written out key by key in declared order. Masked (printing): the JWT secret,
// database passwords and inline keys, and every value of the mounts' and the database options.
// Revealed: for the layer of built-in defaults that the launcher lays beneath the other sources.
boost::json::value config_to_json(const Config& config, common::SecretForm form = common::SecretForm::Masked);

// The same with every absent (null) key left out: a layer that must not hide what a layer below
// or above gives.
void drop_absent_keys(boost::json::value& value);

} // namespace qx::storage
