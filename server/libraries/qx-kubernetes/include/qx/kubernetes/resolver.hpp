#pragma once
// Worker templates: placeholders "${{kind:category?}}" inside the string values of a YAML template
// are replaced by values from the server's environment and from the system values of the worker
// runtime; a string that is one placeholder takes the natural YAML type of its value.
//
// The package index settings and the system values a worker template may ask for are here too.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/kubernetes/errors.hpp"

namespace qx::kubernetes {

enum class SystemKey : std::uint8_t {
  qxv_repository_url,
  qxv_repository_path,
  qxv_database_path,
  qxv_storage_url,
  qxv_storage_path,
  qxv_runtimes_root,
  qxv_pyenv_base_root,
  qxv_pyenv_qx_root,
  qxv_pyenv_ag_root,
  qxv_pyenv_fn_root,
  qxv_pyenv_scripts_folder,
  qxv_pyenv_libexec_folder,
  qxv_exe_suffix,
  qxv_instance_name,
  qxv_namespace_name,
  qxv_cluster_name,
  qxv_quorilex_version,
  qxv_apiserver_public_port,
  qxv_apiserver_private_port,
  qxv_aiagent_public_port,
  qxv_database_host,
  qxv_database_port,
  qxv_database_name,
  qxv_database_ssl_mode,
  qxv_database_ssl_root_cert,
  qxv_vorlix_api_port,
  qxv_connection_configmap_name,
  qxv_connection_secret_name,
  qxv_cron_schedule,
  qxv_dbmanager_mode,
  qxv_uv_default_index,
  qxv_uv_index,
  qxv_uv_index_strategy,
};
inline constexpr std::size_t system_key_count = 33;

std::string_view system_key_name(SystemKey key);
std::optional<SystemKey> system_key_from(std::string_view name);

struct SystemValues {
  std::array<std::optional<std::string>, system_key_count> slots;
  std::optional<std::string>& operator[](SystemKey key) { return slots[static_cast<std::size_t>(key)]; }
  const std::optional<std::string>& operator[](SystemKey key) const { return slots[static_cast<std::size_t>(key)]; }
};

// The resolved template as YAML text, or the first failure (a ResolverError).
std::expected<std::string, AreaError> resolve_template(std::string_view text, const SystemValues& values);

// A configuration file of the server resolved the same way, before any worker runtime exists: no
// system value is known, so a "system" placeholder fails naming its key. `label` names the document
// in the failures' texts.
std::expected<std::string, AreaError> resolve_config_placeholders(std::string_view text, std::string_view label);

// The environment-variable name of a secret placeholder's path: segments upper-cased, characters
// other than ASCII letters and digits as "_", "_" before a leading digit, joined by "__".
std::expected<std::string, AreaError> encode_secret_path(const std::vector<std::string>& path);

// --- package index settings -----------------------------------------------------------------------

enum class UvMode : std::uint8_t { Local, IndexServer, Pypi, Unset };
enum class IndexReach : std::uint8_t { Host, LocalContainers, InCluster };

// Failures are CliError UvModeUnsupported.
std::expected<UvMode, AreaError> uv_mode();
std::expected<std::string, AreaError> uv_default_index(IndexReach reach);
std::expected<std::string, AreaError> uv_index(IndexReach reach);
std::expected<std::string, AreaError> uv_index_strategy();
std::optional<std::string> env_value_trimmed(const std::string& name);

// The settings hosts.
inline constexpr std::string_view index_server_host_local = "localhost";
inline constexpr std::string_view local_containers_host_alias = "host.docker.internal";
inline constexpr std::string_view index_server_cluster_host = "devpi.quorilex.svc.cluster.local";
inline constexpr std::string_view public_index_host = "pypi.org";

// --- worker runtime values ------------------------------------------------------------------------

// The system values of the running instance (30 of the 33; the caller sets the per-message three).
// The failure's text is what the queue's backend error carries. Runs the Python interpreter: call it
// off the I/O threads.
std::expected<SystemValues, std::string> worker_runtime_values();

} // namespace qx::kubernetes
