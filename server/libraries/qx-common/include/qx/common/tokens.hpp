#pragma once
// Access, refresh and internal tokens: compact JSON Web Tokens signed with HMAC-SHA-256 under the
// one server secret.
//
// Access and refresh tokens carry TokenClaims and expire. Internal tokens carry InternalTokenClaims,
// which bind one callback of the internal API (method, route template and path values); they have
// no expiry and stay valid for as long as the secret does.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/json/fwd.hpp>

#include "qx/objects/types/basic/string.hpp"
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/id.hpp"

namespace qx::common {

// A secret text. Its printed and debug forms are a fixed mask, so it cannot reach a log line or
// the printed configuration by accident; `expose` is the one way to its bytes.
class JwtSecret {
public:
  // The one mask every secret shows, whatever type holds it.
  static constexpr std::string_view mask = objects::StringErrorData::mask;

  JwtSecret() = default;
  explicit JwtSecret(std::string text) : text_(std::move(text)) {}

  std::string_view expose() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::string_view debug() const { return mask; }

  friend bool operator==(const JwtSecret&, const JwtSecret&) = default;

private:
  std::string text_;
};

// A fresh secret: 128 bits from the operating system's random source, written as 26 lower-case
// base32hex characters. A server given no secret makes a new one on every start.
JwtSecret generate_jwt_secret();

// The token settings, built once at start-up and shared read-only.
struct JwtConfig {
  static constexpr std::int64_t default_access_token_expiration = 3600;
  // Tokens whose expiry passed at most this many seconds ago are still accepted.
  static constexpr std::int64_t leeway_seconds = 5;

  // The HMAC key (its UTF-8 bytes). Absent in a configuration that named none; tokens can then be
  // neither issued nor read.
  std::optional<JwtSecret> secret;
  std::int64_t access_token_expiration = default_access_token_expiration;
  // As configured; carried and printed only. The lifetime in force is `refresh_lifetime()`.
  std::int64_t refresh_token_expiration = 10 * default_access_token_expiration;

  // Ten times the access lifetime, whatever was configured.
  std::int64_t refresh_lifetime() const;

  friend bool operator==(const JwtConfig&, const JwtConfig&) = default;
};

// The settings of a running server: the secret and access lifetime given, and a refresh lifetime of
// ten times the access lifetime.
JwtConfig jwt_config_from_secret(std::string secret, std::int64_t access_token_expiration);
// The defaults of the server configuration: a fresh secret and a one-hour access lifetime.
JwtConfig default_jwt_config();

// The `jwt` section of the server configuration: {"secret", "access_token_expiration",
// "refresh_token_expiration"} in that order. The secret is written as its mask unless revealed,
// which only the layer that feeds the configuration defaults asks for.
enum class SecretForm : std::uint8_t { Masked, Revealed };
boost::json::object jwt_config_to_json(const JwtConfig& config, SecretForm form = SecretForm::Masked);

// The claims of access and refresh tokens, written as {"jti": ..., "exp": ...}.
struct TokenClaims {
  static constexpr std::string_view type_name = "TokenClaims";

  // The access-token id of a login, or its refresh-token id.
  objects::Id jti;
  // Expiry in whole seconds since the Unix epoch.
  std::int64_t exp = 0;

  friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

// The claims of an internal token, written with the members in this order.
struct InternalTokenClaims {
  static constexpr std::string_view type_name = "InternalTokenClaims";
  static constexpr std::string_view internal_kind = "internal";

  objects::Id jti;
  std::string kind;
  // The authorised method's upper-case name.
  std::string method;
  // "/api/v1" followed by the authorised route template, placeholders kept.
  std::string scope;
  // Path parameter name to value; written with the names in ascending order.
  std::map<std::string, std::string> bindings;

  // Whether the token allows a call with this method, on the route matched by this full template
  // (prefix included), with these path parameters: each must equal the claim exactly, and the
  // parameters must be exactly the bound ones.
  bool authorizes(std::string_view request_method, std::string_view route_template,
                  const std::map<std::string, std::string>& path_params) const;

  friend bool operator==(const InternalTokenClaims&, const InternalTokenClaims&) = default;
};

// The error of the token module. Tokens fail only through a server defect or a bad request that the
// callers report in their own terms, so the kind is always internal.
struct JwtError {
  static constexpr std::string_view type_name = "JwtError";

  enum class Kind : std::uint16_t {
    JwtEncodingError = 1000,  // carries the signer's description
    JwtDecodingError = 1001,  // carries the reason the token was refused
    InternalTokenKind = 1002, // carries the kind found
  };

  Kind kind;
  std::string text;

  static JwtError encoding(std::string description) { return {Kind::JwtEncodingError, std::move(description)}; }
  static JwtError decoding(std::string description) { return {Kind::JwtDecodingError, std::move(description)}; }
  static JwtError internal_token_kind(std::string found) { return {Kind::InternalTokenKind, std::move(found)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  // The variant's name and its field: JwtDecodingError("token has expired").
  std::string debug() const;
  ApiError api_error() const { return ApiError::InternalError; }

  friend bool operator==(const JwtError&, const JwtError&) = default;
};

// Signs access and refresh tokens alike.
std::expected<std::string, JwtError> issue_access_token(const JwtConfig& config, const TokenClaims& claims);
// Verifies an access or refresh token and returns its claims: HS256 only, `jti` and `exp`
// required, expiry checked with the leeway, any audience refused.
std::expected<TokenClaims, JwtError> decode_access_token(const JwtConfig& config, std::string_view token);
// The same at a given time, in whole seconds since the Unix epoch.
std::expected<TokenClaims, JwtError> decode_access_token_at(const JwtConfig& config, std::string_view token,
                                                            std::int64_t now_seconds);

// Verifies an internal token and returns its claims: HS256 only, no expiry, and a kind of
// "internal" (else InternalTokenKind). Whether the claims fit the request is `authorizes`.
std::expected<InternalTokenClaims, JwtError> decode_internal_token(const JwtConfig& config, std::string_view token);

// An HTTP method, held by its name: one of the standard methods, or an extension method whose name
// is a valid token.
class HttpMethod {
public:
  static HttpMethod get() { return HttpMethod("GET"); }
  static HttpMethod post() { return HttpMethod("POST"); }
  static HttpMethod put() { return HttpMethod("PUT"); }
  static HttpMethod delete_() { return HttpMethod("DELETE"); }
  static HttpMethod head() { return HttpMethod("HEAD"); }
  static HttpMethod options() { return HttpMethod("OPTIONS"); }
  static HttpMethod connect() { return HttpMethod("CONNECT"); }
  static HttpMethod patch() { return HttpMethod("PATCH"); }
  static HttpMethod trace() { return HttpMethod("TRACE"); }
  // The method of this name; none when the name is empty or holds a character a token may not.
  static std::optional<HttpMethod> from_name(std::string_view name);

  const std::string& name() const { return name_; }

  friend bool operator==(const HttpMethod&, const HttpMethod&) = default;

private:
  explicit HttpMethod(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A call that a worker makes back to the server's internal API.
struct HttpRequest {
  static constexpr std::string_view type_name = "HttpRequest";

  boost::urls::url url;
  HttpMethod method = HttpMethod::get();
  // Includes "authorization".
  std::unordered_map<std::string, std::string> headers;
  // Whether the call carries a body.
  bool body = false;
};

// The error of `issue_internal_token`.
struct WorkerRequestError {
  static constexpr std::string_view type_name = "WorkerRequestError";

  enum class Kind : std::uint16_t {
    UrlParse = 5000, // carries the URL parser's description
    Token = 5001,    // carries the signing failure
  };

  Kind kind;
  std::string url_error;
  std::optional<JwtError> token_error;

  static WorkerRequestError url_parse(std::string description) { return {Kind::UrlParse, std::move(description), {}}; }
  static WorkerRequestError token(JwtError error) { return {Kind::Token, {}, std::move(error)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const WorkerRequestError&, const WorkerRequestError&) = default;
};

using PathParam = std::pair<std::string, std::string>;

// Builds a callback to http://{address}/api/v1{route_template} with every "{name}" of the template
// replaced by the parameter's value, authorised by a new internal token bound to the method, the
// template and the parameters (a parameter missing from the template is still bound; a later one of
// the same name wins). The headers get "authorization" = "Bearer " + token, replacing any header of
// that name in any letter case.
std::expected<HttpRequest, WorkerRequestError>
issue_internal_token(const JwtConfig& config, std::string_view address, HttpMethod method,
                     std::string_view route_template, std::span<const PathParam> path_params,
                     std::unordered_map<std::string, std::string> headers, bool body);

} // namespace qx::common

template <> struct fmt::formatter<qx::common::JwtSecret> : fmt::formatter<std::string_view> {
  auto format(const qx::common::JwtSecret& secret, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(secret.debug(), ctx);
  }
};
