// The package index settings of the workers and the system values of the running instance.
#include <fstream>
#include <iterator>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "qx/common/env.hpp"
#include "qx/kubernetes/config_records.hpp"
#include "qx/kubernetes/resolver.hpp"
#include "qx/python/python.hpp"

namespace qx::kubernetes {

namespace fs = std::filesystem;

namespace {

// Decodes the UTF-8 into an ICU string so that trim() strips Unicode white space at both ends, not
// only ASCII blanks. The length is passed explicitly because a string_view need not end in a NUL.
std::string trim_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.trim();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Uses the root locale so that the result does not depend on the process's default locale. Under
// Turkish rules "PYPI" would get a dotless i and no longer match "pypi" in uv_mode.
std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Only the host depends on the reach; port and path are the same for all three. Whatever is
// neither Host nor LocalContainers gets the cluster host.
std::string index_server_endpoint(IndexReach reach) {
  const std::string_view host = reach == IndexReach::Host              ? index_server_host_local
                                : reach == IndexReach::LocalContainers ? local_containers_host_alias
                                                                       : index_server_cluster_host;
  return fmt::format("http://{}:14159/quorilex/qx/+simple/", host);
}

std::string public_index_endpoint() { return fmt::format("https://{}/simple/", public_index_host); }

// The loopback host of a URL replaced by the local containers' alias; anything else unchanged.
std::string for_local_containers(const std::string& value) {
  // A URI reference may be relative, so text such as "simple/" parses but has no authority. It is
  // returned as it came, like text that does not parse.
  auto parsed = boost::urls::parse_uri_reference(value);
  if (!parsed || !parsed->has_authority())
    return value;
  // Boost.URL returns an IPv6 host with its brackets, which is why the loopback address is listed
  // in both spellings.
  const std::string host(parsed->host());
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "[::1]")
    return value;
  boost::urls::url url(*parsed);
  try {
    url.set_host(local_containers_host_alias);
  } catch (const std::exception&) {
    return value;
  }
  return std::string(url.buffer());
}

// The empty string returned for a relative folder is no URL, so callers must look at ok before
// they use the result.
std::string file_url_of(const fs::path& folder, bool& ok) {
  ok = folder.is_absolute();
  if (!ok)
    return {};
  boost::urls::url url;
  url.set_scheme("file");
  url.set_host("");
  std::string path = folder.generic_string();
  if (path.empty() || path.back() != '/')
    path += '/';
  url.set_path(path);
  return std::string(url.buffer());
}

std::string qx_text(const QxError& error) { return error.display(); }

} // namespace

// An unset variable and one holding only white space look the same to callers, so both lead to
// their fallback.
std::optional<std::string> env_value_trimmed(const std::string& name) {
  auto value = common::env_text(name);
  if (!value)
    return std::nullopt;
  std::string trimmed = trim_unicode(*value);
  if (trimmed.empty())
    return std::nullopt;
  return trimmed;
}

std::expected<UvMode, AreaError> uv_mode() {
  // Trimming and lower-casing come before the comparisons, so " PyPI " selects Pypi. An unset or
  // blank variable ends up as the empty text and means Unset, not an error.
  const std::string text = lower_unicode(trim_unicode(common::env_text("QX_KUBE_UV_MODE").value_or("")));
  if (text == "local")
    return UvMode::Local;
  if (text == "devpi")
    return UvMode::IndexServer;
  if (text == "pypi")
    return UvMode::Pypi;
  if (text.empty())
    return UvMode::Unset;
  // The error carries the normalized text, not the raw one: "Conda " is reported as "conda".
  return std::unexpected(
      AreaError::make(cli_error, "UvModeUnsupported", {"QX_KUBE_UV_MODE", text, "local, devpi, pypi"}));
}

// Gives the main index, while uv_index gives the additional one. With the index server selected,
// the public index stays the default and the server is added through uv_index. Local yields an
// empty text.
std::expected<std::string, AreaError> uv_default_index(IndexReach reach) {
  auto mode = uv_mode();
  if (!mode)
    return std::unexpected(mode.error());
  switch (*mode) {
  case UvMode::Local: return std::string();
  case UvMode::IndexServer:
  case UvMode::Pypi: return public_index_endpoint();
  case UvMode::Unset:
    // The process's own UV_DEFAULT_INDEX counts only for workers on the host or in local
    // containers; in a cluster it is ignored and the public index applies.
    if (reach != IndexReach::InCluster)
      if (auto value = env_value_trimmed("UV_DEFAULT_INDEX"))
        return *value;
    return public_index_endpoint();
  }
  return std::string();
}

// An empty text means no additional index. UV_INDEX is read only in the Unset mode and outside a
// cluster; an explicit mode overrides it.
std::expected<std::string, AreaError> uv_index(IndexReach reach) {
  auto mode = uv_mode();
  if (!mode)
    return std::unexpected(mode.error());
  switch (*mode) {
  case UvMode::Local:
  case UvMode::Pypi: return std::string();
  case UvMode::IndexServer: return index_server_endpoint(reach);
  case UvMode::Unset: {
    if (reach == IndexReach::InCluster)
      return std::string();
    auto value = env_value_trimmed("UV_INDEX");
    if (!value)
      return std::string();
    // Inside a container, loopback is the container itself, so an index on the host's localhost
    // has to be addressed through the alias.
    return reach == IndexReach::LocalContainers ? for_local_containers(*value) : *value;
  }
  }
  return std::string();
}

// The strategy is the same in each mode. The mode is still read, so an unsupported QX_KUBE_UV_MODE
// fails here as it does in the two functions above.
std::expected<std::string, AreaError> uv_index_strategy() {
  auto mode = uv_mode();
  if (!mode)
    return std::unexpected(mode.error());
  return std::string("unsafe-best-match");
}

// Reads the instance settings, fills the values of the provider's case, then adds version, index
// settings and ports, which apply to each provider. A failure at any step returns its display
// text, and the values collected so far are dropped.
std::expected<SystemValues, std::string> worker_runtime_values() {
  using K = SystemKey;
  const auto root = common::env_text("CONTAINER_ROOT");
  if (!root)
    return std::unexpected(
        fmt::format("environment variable '{}' is not set: {}", "CONTAINER_ROOT", "environment variable not found"));
  const fs::path file = fs::path(*root) / "quorilex/settings/.settings.json";
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(
        qx_text(QxError(AreaError::make(cli_error, "FileReadFailed", {file.string(), "No such file or directory"}))));
  // The extra parentheses around the first iterator are needed: without them this line would
  // declare a function instead of reading the file.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto settings = read_instance_settings(text);
  if (!settings)
    return std::unexpected(
        qx_text(QxError(AreaError::make(cli_error, "FileParseFailed", {file.string(), settings.error()}))));

  SystemValues v;
  // Eks and Fargate keep this value; the Vorlix and Docker cases overwrite it. It must be settled
  // before uv_default_index and uv_index are called below.
  IndexReach reach = IndexReach::InCluster;
  const fs::path folder(settings->folder);
  switch (settings->provider) {
  case ProviderKind::Vorlix: {
    reach = IndexReach::Host;
    const fs::path repository = folder / "repository";
    // With a relative settings folder the two URL keys stay absent, while the plain path keys are
    // still set.
    bool ok = false;
    if (auto url = file_url_of(repository, ok); ok)
      v[K::qxv_repository_url] = url;
    v[K::qxv_repository_path] = repository.string();
    v[K::qxv_database_path] = (repository / "database").string();
    if (auto url = file_url_of(repository / "storage", ok); ok)
      v[K::qxv_storage_url] = url;
    v[K::qxv_storage_path] = (repository / "storage").string();
    const fs::path runtimes = folder / "runtimes";
    v[K::qxv_runtimes_root] = runtimes.string();
    v[K::qxv_pyenv_qx_root] = (runtimes / ".uv/kenvs/qx").string();
    v[K::qxv_pyenv_ag_root] = (runtimes / ".uv/kenvs/ag").string();
    v[K::qxv_pyenv_fn_root] = (runtimes / ".uv/kenvs/fn").string();
    auto scripts = python::python_scripts_folder();
    if (!scripts)
      return std::unexpected(qx_text(
          QxError(AreaError::make(provider_error, "PythonScriptsFolderResolveFailed", {scripts.error().message()}))));
    // The scripts path is stored in two parts: "/opt/py/bin" gives the folder "bin" and the base
    // root "/opt/py". A path that ends in a slash has no file name and is refused.
    const fs::path name = scripts->filename();
    if (name.empty() || !scripts->has_parent_path() || !common::is_valid_utf8(name.string()))
      return std::unexpected(
          qx_text(QxError(AreaError::make(provider_error, "PythonScriptsFolderNameInvalid", {scripts->string()}))));
    v[K::qxv_pyenv_scripts_folder] = name.string();
    v[K::qxv_pyenv_base_root] = scripts->parent_path().string();
    v[K::qxv_pyenv_libexec_folder] = "libexec/quorilex";
    v[K::qxv_exe_suffix] = "";
    // The instance name is the last part of the settings folder here, "/srv/demo" giving "demo",
    // whereas the other providers take settings->name. Without a usable last part the key stays
    // absent.
    if (const fs::path last = folder.filename(); !last.empty() && common::is_valid_utf8(last.string()))
      v[K::qxv_instance_name] = last.string();
    v[K::qxv_namespace_name] = "default";
    v[K::qxv_database_host] = "127.0.0.1";
    v[K::qxv_database_name] = "postgres";
    v[K::qxv_database_ssl_mode] = "prefer";
    v[K::qxv_database_ssl_root_cert] = "null";
    break;
  }
  // Repository and storage paths come from the settings folder, but the storage URL and the
  // runtime roots are fixed paths below /quorilex.
  case ProviderKind::Docker:
    reach = IndexReach::LocalContainers;
    v[K::qxv_repository_path] = (folder / "repository").string();
    v[K::qxv_storage_url] = "file:///quorilex/repository/storage/";
    v[K::qxv_storage_path] = (folder / "repository" / "storage").string();
    v[K::qxv_runtimes_root] = "/quorilex/runtimes";
    v[K::qxv_pyenv_qx_root] = "/quorilex/runtimes/.uv/kenvs/qx";
    v[K::qxv_pyenv_ag_root] = "/quorilex/runtimes/.uv/kenvs/ag";
    v[K::qxv_pyenv_fn_root] = "/quorilex/runtimes/.uv/kenvs/fn";
    v[K::qxv_pyenv_scripts_folder] = "bin";
    v[K::qxv_instance_name] = settings->name;
    // A missing namespace is stored as an empty text, so the key is present in any case.
    v[K::qxv_namespace_name] = settings->cluster.resolved.namespace_.value_or("");
    v[K::qxv_database_ssl_mode] = "prefer";
    v[K::qxv_database_ssl_root_cert] = "null";
    break;
  case ProviderKind::Eks:
  case ProviderKind::Fargate:
    v[K::qxv_runtimes_root] = "/quorilex/runtimes";
    v[K::qxv_pyenv_qx_root] = "/quorilex/runtimes/.uv/kenvs/qx";
    v[K::qxv_pyenv_ag_root] = "/quorilex/runtimes/.uv/kenvs/ag";
    v[K::qxv_pyenv_fn_root] = "/quorilex/runtimes/.uv/kenvs/fn";
    v[K::qxv_pyenv_scripts_folder] = "bin";
    v[K::qxv_instance_name] = settings->name;
    v[K::qxv_namespace_name] = settings->cluster.resolved.namespace_.value_or("");
    v[K::qxv_cluster_name] = settings->cluster.resolved.cluster.value_or("");
    // verify-ca checks the server certificate against a root certificate, so this mode and the
    // path on the next line belong together.
    v[K::qxv_database_ssl_mode] = "verify-ca";
    v[K::qxv_database_ssl_root_cert] = "/quorilex/certs/ca.pem";
    break;
  }
  auto version = python::python_quorilex_version();
  if (!version)
    return std::unexpected(version.error().display());
  v[K::qxv_quorilex_version] = *version;
  auto default_index = uv_default_index(reach);
  auto index = uv_index(reach);
  auto strategy = uv_index_strategy();
  if (!default_index)
    return std::unexpected(qx_text(QxError(default_index.error())));
  // The default index has already passed, so one of these two failed; the index error takes
  // precedence over the strategy error.
  if (!index || !strategy)
    return std::unexpected(qx_text(QxError(index ? strategy.error() : index.error())));
  v[K::qxv_uv_default_index] = *default_index;
  v[K::qxv_uv_index] = *index;
  v[K::qxv_uv_index_strategy] = *strategy;
  // Roles without a slot are skipped, and if a role occurs twice the later port wins. A role
  // missing from the settings leaves its key absent.
  for (const AssignedPort& port : settings->ports) {
    std::optional<K> slot;
    if (port.role == "apiserver_public_port")
      slot = K::qxv_apiserver_public_port;
    else if (port.role == "apiserver_private_port")
      slot = K::qxv_apiserver_private_port;
    else if (port.role == "aiagent_public_port")
      slot = K::qxv_aiagent_public_port;
    else if (port.role == "database_port")
      slot = K::qxv_database_port;
    else if (port.role == "vorlix_api_port")
      slot = K::qxv_vorlix_api_port;
    if (slot)
      v[*slot] = std::to_string(port.port);
  }
  return v;
}

} // namespace qx::kubernetes
