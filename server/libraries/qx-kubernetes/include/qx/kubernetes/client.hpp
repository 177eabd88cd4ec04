#pragma once
// A thin client of the Kubernetes API: JSON requests over HTTP/1.1 (TLS with the cluster's CA and
// host name checked), authenticated by a bearer token or a client certificate, each request on a
// connection of its own and under a time-out. Bodies may be read as they arrive (pod logs).
//
// The configuration comes from a kubeconfig (its current context) or from the pod's service account.
// Credentials stay inside the client: no text it produces carries them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace boost::asio::ssl {
class context;
}

namespace qx::kubernetes {

namespace asio = boost::asio;

// Why a request got no usable answer.
struct ClientFailure {
  enum class Kind : std::uint8_t {
    Api,      // the API server answered with an error status
    Connect,  // the connection could not be made, or broke
    Pipeline, // no answer in time
    Tls,      // the TLS handshake failed (certificate, host name)
    Request,  // the request could not be built
    Decode,   // the answer could not be read
  };
  Kind kind;
  // The HTTP status and the Status object's reason of an Api failure.
  unsigned status = 0;
  std::string reason;
  std::string text;

  // A connection that failed or broke, or no answer in time: the cluster is not reachable (yet).
  bool unreachable() const { return kind == Kind::Connect || kind == Kind::Pipeline; }
  bool status_is(unsigned code) const { return kind == Kind::Api && status == code; }
  // The display text of the failure.
  const std::string& message() const { return text; }
};

// Where the API server is and how to authenticate to it.
struct ClusterConfig {
  std::string scheme = "https";
  std::string host;
  std::string port;
  // A path prefix of the server URL, without a trailing slash.
  std::string base_path;
  std::optional<std::string> tls_server_name;
  // PEM; the system's trust store when absent.
  std::optional<std::string> ca_pem;
  std::optional<std::string> client_certificate_pem;
  std::optional<std::string> client_key_pem;
  std::optional<std::string> token;
  // Read again for every request (service-account tokens rotate).
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The context's namespace, when the kubeconfig names one.
  std::optional<std::string> default_namespace;
};

// The configuration of a kubeconfig's current context. Several YAML documents are merged: the first
// document that names a cluster, user or context, or sets current-context, wins. Relative file paths
// are taken from `base_folder`. The error is a text without any credential.
std::expected<ClusterConfig, std::string> config_from_kubeconfig(std::string_view text,
                                                                 const std::filesystem::path& base_folder);

// The in-cluster configuration: KUBERNETES_SERVICE_HOST and _PORT, the service account's token and CA
// under `account_folder`.
std::expected<ClusterConfig, std::string>
incluster_config(const std::filesystem::path& account_folder = "/var/run/secrets/kubernetes.io/serviceaccount");

// The body of a streamed answer, read as it arrives.
class ResponseStream {
public:
  virtual ~ResponseStream() = default;
  // The next bytes (at most 65,536), none at the end.
  virtual asio::awaitable<std::expected<std::optional<std::string>, ClientFailure>> next() = 0;
};

class KubeClient {
public:
  enum class Method : std::uint8_t { Get, Post, Put, Delete };

  static std::expected<std::shared_ptr<KubeClient>, std::string> create(ClusterConfig config);
  ~KubeClient();

  // One request; the answer's JSON body, or the failure. An answer of status 400 and more is an Api
  // failure carrying the Status object's reason and message.
  asio::awaitable<std::expected<boost::json::value, ClientFailure>>
  request(Method method, std::string target, std::optional<boost::json::value> body = std::nullopt) const;

  // A GET whose body is read as it arrives; `endless` answers (followed logs) have no time-out once
  // their header is in.
  asio::awaitable<std::expected<std::unique_ptr<ResponseStream>, ClientFailure>> stream(std::string target,
                                                                                        bool endless) const;

  const ClusterConfig& config() const { return config_; }

private:
  explicit KubeClient(ClusterConfig config);

  ClusterConfig config_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
};

// Percent-encodes a query value.
std::string query_escape(std::string_view text);

} // namespace qx::kubernetes
