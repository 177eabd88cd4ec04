/*
 * Supplies the built-in defaults, prints a configuration as YAML, and turns a loaded configuration
 * plus the command-line Params into the ResolvedConfig to start with. In that last path
 * resolve_config applies the parameters first, then demands a JWT secret, corrects the request
 * timeout and finally works out the storage mounts. The order matters because each later step
 * looks at the overridden values. Problems are reported as a ConfigError, which has one text for
 * users and one for diagnostics.
 */
#include <yaml-cpp/yaml.h>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/process/launcher.hpp"

namespace qx::process {

namespace {

// Read by the same functions as a user's file, so the keys and values must be ones that
// read_server_config accepts; default_config does not test for failure.
constexpr std::string_view defaults_yaml = R"(addresses: ["0.0.0.0:2457"]
internal_addresses: ["0.0.0.0:2458"]
password:
  algorithm: argon2id
  version: 19
  memory_cost_mib: 19
  time_cost: 2
  parallelism_cost: 1
  kdf_len: 32
jwt:
  access_token_expiration: 3600
  refresh_token_expiration: 36000
request_timeout: 60
ssl_folder: ""
storage: {}
transaction_by: Collection
orchestrator: supervisor
security_mode: simple
agent_addresses: ["127.0.0.1:2459"]
aiagent_access_token_id: "000000000000000000000a3000"
)";

// Writes exactly one YAML node per call and recurses into lists and tables. The emitter keeps
// state between calls, so each Key needs one Value and one node after it, and each Begin its End.
void emit(YAML::Emitter& out, const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::null: out << YAML::Null; break;
  case boost::json::kind::bool_: out << value.get_bool(); break;
  case boost::json::kind::int64: out << value.get_int64(); break;
  case boost::json::kind::uint64: out << value.get_uint64(); break;
  case boost::json::kind::double_: out << value.get_double(); break;
  case boost::json::kind::string: out << std::string(value.get_string()); break;
  case boost::json::kind::array:
    // Flow style applies just to the next group and writes an empty list as []. The same step for
    // tables gives {}, which printed_config looks for.
    if (value.get_array().empty())
      out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const boost::json::value& item : value.get_array())
      emit(out, item);
    out << YAML::EndSeq;
    break;
  case boost::json::kind::object:
    if (value.get_object().empty())
      out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& entry : value.get_object()) {
      out << YAML::Key << std::string(entry.key());
      out << YAML::Value;
      emit(out, entry.value());
    }
    out << YAML::EndMap;
    break;
  }
}

} // namespace

storage::Config default_config() {
  // The defaults are fixed texts; reading them cannot fail.
  auto tree = objects::dxo::parse_yaml(defaults_yaml);
  storage::Config config = std::move(*storage::read_server_config(*tree));
  // Replaces the whole jwt part, so the expiration times in the returned Config come from
  // default_jwt_config() and not from the text above.
  config.jwt = common::default_jwt_config();
  return config;
}

// Secrets are masked, so the output is meant for display. Both the label and the rules start with
// a hash, which keeps them YAML comments.
std::string printed_config(std::string_view label, const storage::Config& config) {
  boost::json::value tree = storage::config_to_json(config, common::SecretForm::Masked);
  boost::json::object& root = tree.as_object();
  // An unset cap is shown as 0 instead of null, in line with the --max-running-time option, where
  // 0 or less means disabled.
  if (boost::json::value* cap = root.if_contains("max_running_time"); cap != nullptr && cap->is_null())
    *cap = 0;

  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  emit(out, tree);
  if (!out.good())
    common::panic("Could not create YAML for config");
  std::string yaml = out.c_str();
  // An empty table is emitted as {}; it is cleared so that nothing stands between the two rules.
  if (yaml.starts_with("{}"))
    yaml.clear();
  const std::string dashes = "#" + std::string(44, '-');
  return fmt::format("\n# {} configuration for apiserver\n{}\n{}\n{}\n\n", label, dashes, yaml, dashes);
}

// The switch has no default label, so a compiler with switch warnings can point out a variant that
// was added without a text. The final return covers values outside the enumeration.
std::string ConfigError::message() const {
  switch (variant) {
  case Variant::MissingAddress: return "No address was specified for the API Server to bind to.";
  case Variant::MissingJWTSecret: return "No JWT Secret was specified.";
  case Variant::MissingStorage: return "No storage settings.";
  case Variant::DoubleStorageConfig: return "Both storage.url and storage.mounts have been configured.";
  case Variant::MissingStorageConfig: return "Neither storage.url nor storage.mounts has been configured.";
  case Variant::InvalidMountDefinition: return fmt::format("The url specified in storage.url is wrong: {}", detail);
  case Variant::UnresolvableAdvertisedHost:
    return fmt::format("Could not resolve the advertised internal host '{}': {}", host, detail);
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (variant) {
  case Variant::MissingAddress: return "MissingAddress";
  case Variant::MissingJWTSecret: return "MissingJWTSecret";
  case Variant::MissingStorage: return "MissingStorage";
  case Variant::DoubleStorageConfig: return "DoubleStorageConfig";
  case Variant::MissingStorageConfig: return "MissingStorageConfig";
  case Variant::InvalidMountDefinition:
    // Prefers the nested cause; without one the detail is shown quoted, as in
    // InvalidMountDefinition("bad url").
    return fmt::format("InvalidMountDefinition({})", cause ? cause->debug() : fmt::format("{:?}", detail));
  case Variant::UnresolvableAdvertisedHost: return fmt::format("UnresolvableAdvertisedHost({:?}, {:?})", host, detail);
  }
  return {};
}

// Accepts exactly one of storage.url and storage.mounts and returns a list that is not empty. A
// url becomes a single mount at the root path.
std::expected<std::vector<storage::MountDef>, ConfigError> resolve_mount_root(const storage::Config& config) {
  using V = ConfigError::Variant;
  if (!config.storage)
    return std::unexpected(ConfigError{V::MissingStorage, {}, {}, {}});
  const storage::StorageConfig& storage = *config.storage;
  if (storage.url && storage.mounts)
    return std::unexpected(ConfigError{V::DoubleStorageConfig, {}, {}, {}});
  std::vector<storage::MountDef> mounts;
  if (storage.url) {
    std::string uri = *storage.url;
    if (!uri.ends_with('/') && !uri.ends_with('\\'))
      uri += '/';
    storage::MountDef mount{"QXS_MOUNT_ROOT", "/", std::move(uri), std::nullopt};
    // The braces evaluate their parts from left to right, so message() is read before the error is
    // moved into the cause. Swapping the two would read a moved-from object.
    if (auto valid = storage::validate_mount_def(mount); !valid)
      return std::unexpected(
          ConfigError{V::InvalidMountDefinition, {}, valid.error().message(), make_cause(std::move(valid).error())});
    mounts.push_back(std::move(mount));
  } else if (storage.mounts) {
    mounts = *storage.mounts;
  } else {
    return std::unexpected(ConfigError{V::MissingStorageConfig, {}, {}, {}});
  }
  // Reached with an empty list when mounts is configured as [], which is treated like having no
  // storage settings.
  if (mounts.empty())
    return std::unexpected(ConfigError{V::MissingStorage, {}, {}, {}});
  return mounts;
}

// A parameter that was not given leaves the configured value as it is, so the command line
// outranks all the sources merged by the loader.
void apply_params(storage::Config& config, const Params& params) {
  if (params.address)
    config.addresses = *params.address;
  if (params.internal_address)
    config.internal_addresses = *params.internal_address;
  if (params.storage_url) {
    if (!config.storage)
      config.storage.emplace();
    // The command line's location is the whole storage: configured mounts give way to it.
    config.storage->url = *params.storage_url;
    // Without this, a configured mounts list together with --storage-url would fail in
    // resolve_mount_root as a double configuration.
    config.storage->mounts.reset();
  }
  if (params.ssl_folder)
    config.ssl_folder = params.ssl_folder->string();
  if (params.resources_folder)
    config.resources_folder = params.resources_folder->string();
  if (params.jwt_secret)
    config.jwt.secret = common::JwtSecret(*params.jwt_secret);
  if (params.access_jwt_expiration)
    config.jwt.access_token_expiration = *params.access_jwt_expiration;
  if (params.request_timeout)
    config.request_timeout = *params.request_timeout;
  auto set = [](std::int64_t& slot, const std::optional<std::int64_t>& value) {
    if (value)
      slot = *value;
  };
  set(config.check_frequency, params.check_frequency);
  set(config.stuck_requested_timeout, params.stuck_requested_timeout);
  set(config.max_functions_per_tick, params.max_functions_per_tick);
  set(config.tick_timeout, params.tick_timeout);
  set(config.recovery_tick_timeout, params.recovery_tick_timeout);
  set(config.dispatch_grace, params.dispatch_grace);
  set(config.max_pre_running_time, params.max_pre_running_time);
  set(config.max_completion_time, params.max_completion_time);
  set(config.max_recoveries_per_tick, params.max_recoveries_per_tick);
  // Does not go through set, which expects a plain number, because this cap may be absent.
  if (params.max_running_time)
    config.max_running_time = *params.max_running_time;
  if (params.transaction_by)
    config.transaction_by = *params.transaction_by;
  if (params.orchestrator)
    config.orchestrator = *params.orchestrator;
  if (params.security_mode)
    config.security_mode = *params.security_mode;
  if (params.extended.agent_address)
    config.agent_addresses = *params.extended.agent_address;
  // Comes last so that it works on the final values, including those from the command line.
  storage::config_normalize(config);
}

// The secret is looked for after the parameters are applied, because --jwt-secret may be its only
// source.
Result<ResolvedConfig> resolve_config(storage::Config config, const Params& params) {
  apply_params(config, params);
  if (!config.jwt.secret)
    return fail(ConfigError{ConfigError::Variant::MissingJWTSecret, {}, {}, {}});
  // The secret is copied into a string of its own before the assignment replaces the object it
  // came from. Of the old JWT settings, just the secret and the access token lifetime are passed
  // on.
  config.jwt =
      common::jwt_config_from_secret(std::string(config.jwt.secret->expose()), config.jwt.access_token_expiration);
  // Catches values from the files and from the command line alike: --request-timeout 0 ends up as
  // 60, with a warning that names the 0.
  if (config.request_timeout <= 0) {
    common::log_target("qx_process::launcher::config")
        .warn("request_timeout of {} seconds is not positive; using the default of 60 seconds", config.request_timeout);
    config.request_timeout = 60;
  }
  // Worked out before config is moved into the result. The mounts are a list of their own, so the
  // move does not affect them.
  auto mounts = QX_TRY(resolve_mount_root(config));
  return ResolvedConfig{std::move(config), std::move(mounts)};
}

} // namespace qx::process
