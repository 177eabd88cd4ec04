#pragma once
// The launcher of the server process: its command line, the layered configuration, the printed
// configuration and the runtime on which the start-up runs until it yields the exit index.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/common/command_line.hpp"
#include "qx/error.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/objects/types/addresses.hpp"
#include "qx/storage/server_config.hpp"

namespace qx::process {

// What --config prints.
enum class ConfigPrint : std::uint8_t { Default, Current };

struct ExtendedParams {
  std::optional<objects::AuthorityList> agent_address;

  friend bool operator==(const ExtendedParams&, const ExtendedParams&) = default;
};

// The command-line values that overlay the configuration; absent when not given.
struct Params {
  std::optional<std::string> storage_url;
  std::optional<objects::AddressList> address;
  std::optional<objects::AddressList> internal_address;
  std::optional<std::filesystem::path> ssl_folder;
  std::optional<std::filesystem::path> resources_folder;
  std::optional<std::string> jwt_secret;
  std::optional<std::int64_t> access_jwt_expiration;
  std::optional<std::int64_t> request_timeout;
  std::optional<std::int64_t> check_frequency;
  std::optional<std::int64_t> stuck_requested_timeout;
  std::optional<std::int64_t> max_functions_per_tick;
  std::optional<std::int64_t> tick_timeout;
  std::optional<std::int64_t> recovery_tick_timeout;
  std::optional<std::int64_t> dispatch_grace;
  std::optional<std::int64_t> max_pre_running_time;
  std::optional<std::int64_t> max_running_time;
  std::optional<std::int64_t> max_completion_time;
  std::optional<std::int64_t> max_recoveries_per_tick;
  std::optional<objects::TransactionBy> transaction_by;
  std::optional<std::string> etc;
  std::optional<std::string> msg;
  std::optional<objects::Orchestrator> orchestrator;
  std::optional<objects::SecurityMode> security_mode;
  ExtendedParams extended;

  friend bool operator==(const Params&, const Params&) = default;
};

struct CliParser {
  std::optional<ConfigPrint> config;
  Params params;
  std::optional<bool> stdin_config;
  std::vector<std::filesystem::path> config_file;
  std::optional<std::filesystem::path> log_config;
};

// The parser stopped the launch: help or version (status 0) or a usage error (status 2), with the
// text it prints.
struct CliExit {
  int status = 0;
  std::string out; // standard output
  std::string err; // standard error
};

// Parses the arguments (the program name first) without touching the process.
std::variant<CliParser, CliExit> parse_command_line(std::span<const std::string> args);

// The arguments joined by single blanks with the JWT secret replaced by the mask.
using common::masked_command_line;

// --- The configuration record -----------------------------------------------------------------

// The built-in defaults, with a freshly generated JWT secret.
storage::Config default_config();

// The framed printed form: the record as YAML with its secrets masked.
std::string printed_config(std::string_view label, const storage::Config& config);

// A failed check of the configuration at start-up. The position of the variant is its code.
struct ConfigError {
  enum class Variant : std::uint8_t {
    MissingAddress = 0,
    MissingJWTSecret = 1,
    MissingStorage = 4,
    DoubleStorageConfig = 5,
    MissingStorageConfig = 6,
    InvalidMountDefinition = 7,
    UnresolvableAdvertisedHost = 8,
  };
  static constexpr std::string_view type_name = "ConfigError";

  Variant variant;
  std::string host;   // UnresolvableAdvertisedHost
  std::string detail; // the storage or resolution error
  // InvalidMountDefinition: the storage error itself, also the source error.
  std::shared_ptr<const ErrorCause> cause;

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  // The variant's name with its fields: InvalidMountDefinition(ConfigurationError("...")).
  std::string debug() const;
  const ErrorCause* source() const { return cause.get(); }
};

// The storage mounts: the one mount of `storage.url`, or `storage.mounts` as given.
std::expected<std::vector<storage::MountDef>, ConfigError> resolve_mount_root(const storage::Config& config);

// Lays the command-line parameters over the record. Timing and limit values of zero or less give
// their default (no cap for the running time).
void apply_params(storage::Config& config, const Params& params);

// The configuration the server runs with, after the overlay and the checks.
struct ResolvedConfig {
  storage::Config config;
  std::vector<storage::MountDef> mounts;
};

// Overlay, then the checks in order: the JWT secret, the storage. A request time-out of zero or
// less becomes 60 seconds, with a warning.
Result<ResolvedConfig> resolve_config(storage::Config config, const Params& params);

// --- Configuration loading --------------------------------------------------------------------

// The placeholder resolver used for explicit files when CONTAINER_ROOT is set: label and text in,
// resolved text or the resolver's error out.
using PlaceholderResolver =
    std::function<std::expected<std::string, std::string>(std::string_view label, std::string_view text)>;

struct LoadRequest {
  std::vector<std::filesystem::path> config_files;
  bool stdin_config = false;
  // Where standard input is read from when asked for; null means the process's own.
  std::istream* input = nullptr;
  PlaceholderResolver resolver;
};

// Why loading stopped: the error line to log (empty when none) and the stop message.
struct LoadFailure {
  std::string logged;
  std::string stop;
};

// The environment placeholders "${env:NAME}" of an explicit file replaced by the variables' values.
std::string replace_env_placeholders(std::string_view text);

// The name of config_<user>.yaml for a user name: blanks become "-", and the part after a last dot
// is lost the way an extension is replaced.
std::string user_config_file_name(std::string_view user);

// Loads the layered configuration; the working folder is switched to the instance's configuration
// folder while loading and restored afterwards.
std::expected<storage::Config, LoadFailure> load_config(const LoadRequest& request);

// The same; every failure is logged and stops the process.
storage::Config launcher_load_config(const LoadRequest& request);

// --- Running ----------------------------------------------------------------------------------

// The start-up of the server: given the parameters and the loaded configuration, it yields the exit
// index (0 to 8).
using Startup = std::function<boost::asio::awaitable<int>(Params, storage::Config)>;

// The process exit status of an exit index: 0 to 3 as they are, 4 to 8 as 201 to 205.
int exit_status_of(int exit_index);

// Prints the asked-for configuration, or loads the configuration and blocks on the start-up; the
// exit index. The resolver serves explicit files when CONTAINER_ROOT is set.
int launcher_block_on_server(CliParser cli, const Startup& startup, const PlaceholderResolver& resolver = {});

// The launcher's whole run; ends the process with the exit status. The program gives the resolver
// that serves its explicit files in a container.
[[noreturn]] void launcher_cli_main(std::span<const std::string> args, const Startup& startup,
                                    const PlaceholderResolver& resolver);
[[noreturn]] void launcher_run(std::span<const std::string> args, const Startup& startup,
                               const PlaceholderResolver& resolver);

} // namespace qx::process
