// Client configuration from a kubeconfig or from the pod's service account.
#include <fstream>
#include <iterator>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "qx/common/env.hpp"
#include "qx/kubernetes/client.hpp"
#include "qx/kubernetes/yaml_json.hpp"
#include "qx/objects/base64.hpp"

namespace qx::kubernetes {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The error text already names the path, so callers add at most what the file was meant for.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("failed to read '{}': No such file or directory (os error 2)", path.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Null means that the key is absent or the value is no object. A key that is present with a JSON
// null still gives a pointer.
const json::value* member(const json::value& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  return object.get_object().if_contains(key);
}

// A value of another type, such as a number, counts as absent.
std::optional<std::string> text(const json::value& object, std::string_view key) {
  const json::value* v = member(object, key);
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  return std::string(v->get_string());
}

// The first entry named `name` among the documents' lists under `list`, and its inner record.
const json::value* named(const std::vector<json::value>& documents, std::string_view list, std::string_view inner,
                         std::string_view name) {
  // Documents without the list are skipped, and the first entry with the name wins even if a later
  // document repeats it. The result points into the documents, which must outlive it, and is null
  // when the matching entry lacks the inner record.
  for (const json::value& document : documents) {
    const json::value* entries = member(document, list);
    if (entries == nullptr || !entries->is_array())
      continue;
    for (const json::value& entry : entries->get_array())
      if (text(entry, "name") == std::optional<std::string>(name))
        return member(entry, inner);
  }
  return nullptr;
}

// Inline data (base64) or a file; none when neither is given.
std::expected<std::optional<std::string>, std::string> data_or_file(const json::value& record, std::string_view data,
                                                                    std::string_view file, const fs::path& base) {
  // Inline data takes precedence over the file. If it is present but does not decode, that is an
  // error and the file is not tried.
  if (auto inline_data = text(record, data)) {
    auto decoded = objects::base64_decode(*inline_data);
    if (!decoded)
      return std::unexpected(fmt::format("failed to decode {}: {}", data, decoded.error()));
    return std::optional<std::string>(std::move(*decoded));
  }
  if (auto path = text(record, file)) {
    fs::path p(*path);
    if (p.is_relative())
      p = base / p;
    auto content = read_text(p);
    if (!content)
      return std::unexpected(content.error());
    return std::optional<std::string>(std::move(*content));
  }
  // Neither being given is a success without a value. For the authority, this makes
  // KubeClient::create load the system's trust store.
  return std::optional<std::string>();
}

std::expected<void, std::string> set_server(ClusterConfig& config, std::string_view server) {
  auto url = boost::urls::parse_uri(server);
  if (!url)
    return std::unexpected(fmt::format("invalid server URL '{}': {}", server, url.error().message()));
  config.scheme = std::string(url->scheme());
  if (config.scheme != "https" && config.scheme != "http")
    return std::unexpected(fmt::format("unsupported server URL scheme '{}'", config.scheme));
  config.host = std::string(url->host_address());
  config.port = url->has_port() ? std::string(url->port()) : (config.scheme == "https" ? "443" : "80");
  std::string path(url->path());
  // Request targets start with a slash and are appended to this path, so its trailing ones go:
  // "/k8s/" becomes "/k8s" and "/" becomes empty.
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  config.base_path = path;
  return {};
}

} // namespace

// Follows the names from the current context to its cluster and user. The pointers used on the way
// refer into the parsed documents, while the returned configuration holds its own copies of the
// values.
std::expected<ClusterConfig, std::string> config_from_kubeconfig(std::string_view kubeconfig, const fs::path& base) {
  auto documents = yaml_documents_to_json(kubeconfig);
  if (!documents)
    return std::unexpected(fmt::format("failed to parse kubeconfig: {}", documents.error().message));
  std::optional<std::string> current;
  // The first document with a text under this key decides, even if that text is empty, in which
  // case the check below fails.
  for (const json::value& document : *documents)
    if (!current)
      current = text(document, "current-context");
  if (!current || current->empty())
    return std::unexpected(std::string("the kubeconfig has no current context"));
  const json::value* context = named(*documents, "contexts", "context", *current);
  if (context == nullptr)
    return std::unexpected(fmt::format("failed to find the context '{}' in the kubeconfig", *current));
  const auto cluster_name = text(*context, "cluster");
  // A context without a cluster name and one naming an unknown cluster end in the same error, the
  // former with an empty name.
  const json::value* cluster = cluster_name ? named(*documents, "clusters", "cluster", *cluster_name) : nullptr;
  if (cluster == nullptr)
    return std::unexpected(fmt::format("failed to find the cluster '{}' in the kubeconfig", cluster_name.value_or("")));

  ClusterConfig config;
  const auto server = text(*cluster, "server");
  if (!server)
    return std::unexpected(fmt::format("the cluster '{}' has no server", *cluster_name));
  if (auto set = set_server(config, *server); !set)
    return std::unexpected(set.error());
  config.tls_server_name = text(*cluster, "tls-server-name");
  auto ca = data_or_file(*cluster, "certificate-authority-data", "certificate-authority", base);
  if (!ca)
    return std::unexpected(ca.error());
  config.ca_pem = std::move(*ca);
  config.default_namespace = text(*context, "namespace");

  // A context need not name a user, and the configuration then has no credentials. A name that is
  // not found is an error.
  if (const auto user_name = text(*context, "user")) {
    const json::value* user = named(*documents, "users", "user", *user_name);
    if (user == nullptr)
      return std::unexpected(fmt::format("failed to find the user '{}' in the kubeconfig", *user_name));
    // Tested before any credential is read, so a user with one of these keys is refused even if it
    // also has a token.
    if (member(*user, "exec") != nullptr || member(*user, "auth-provider") != nullptr)
      return std::unexpected(std::string("credential plug-ins and auth providers are not supported"));
    config.token = text(*user, "token");
    // Only the path is stored, since authorization_of opens the file for each request and prefers
    // it to the fixed token.
    if (auto file = text(*user, "tokenFile")) {
      fs::path p(*file);
      config.token_file = p.is_relative() ? base / p : p;
    }
    config.username = text(*user, "username");
    config.password = text(*user, "password");
    auto cert = data_or_file(*user, "client-certificate-data", "client-certificate", base);
    if (!cert)
      return std::unexpected(cert.error());
    auto key = data_or_file(*user, "client-key-data", "client-key", base);
    if (!key)
      return std::unexpected(key.error());
    // Having one of the two without the other is not rejected here; KubeClient::create does that
    // for https.
    config.client_certificate_pem = std::move(*cert);
    config.client_key_pem = std::move(*key);
  }
  return config;
}

// Uses the address that Kubernetes puts into each container's environment and the files in the
// account folder. Both the token and the authority must be readable.
std::expected<ClusterConfig, std::string> incluster_config(const fs::path& account_folder) {
  const auto host = common::env_text("KUBERNETES_SERVICE_HOST");
  const auto port = common::env_text("KUBERNETES_SERVICE_PORT");
  if (!host || host->empty() || !port || port->empty())
    return std::unexpected(
        std::string("failed to read an incluster environment variable: environment variable not found"));
  ClusterConfig config;
  config.scheme = "https";
  config.host = *host;
  config.port = *port;
  const fs::path token = account_folder / "token";
  // The content is read only to fail early and is then dropped. Keeping the path lets later
  // requests pick up a token that the cluster has renewed.
  if (auto t = read_text(token); !t)
    return std::unexpected(fmt::format("failed to read the default token file: {}", t.error()));
  config.token_file = token;
  auto ca = read_text(account_folder / "ca.crt");
  if (!ca)
    return std::unexpected(fmt::format("failed to read the default certificate authority: {}", ca.error()));
  config.ca_pem = std::move(*ca);
  return config;
}

} // namespace qx::kubernetes
