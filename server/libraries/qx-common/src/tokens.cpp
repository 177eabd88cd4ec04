/*
 * Turns claims into signed JWTs and back, for access tokens and for the internal tokens sent along
 * with a request to a worker. On the way out `claims_json` writes the claims and `jwt::sign` signs
 * them; on the way in `jwt::verify` runs first and the `read_*` helpers then check each claim's
 * presence and type. Failures travel as returned errors, and the first one found ends the work.
 * `issue_internal_token` goes further and builds the whole HTTP request around its token.
 */
#include "qx/common/tokens.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "jwt.hpp"
#include "qx/common/panic.hpp"

namespace qx::common {

namespace {

// Goes in front of both the URL path and the token's scope in `issue_internal_token`, so the two
// stay in step.
constexpr std::string_view api_prefix = "/api/v1";

// Where the token events go: the process's default logger.
spdlog::logger& token_log() { return *spdlog::default_logger_raw(); }

JwtError refuse(std::string reason) { return JwtError::decoding(std::move(reason)); }

std::expected<objects::Id, JwtError> read_id(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  if (v == nullptr)
    return std::unexpected(refuse(fmt::format("the claim `{}` is missing", name)));
  if (!v->is_string())
    return std::unexpected(refuse(fmt::format("the claim `{}` is not a string", name)));
  auto id = objects::parse_id_base32hex(v->as_string());
  if (!id)
    return std::unexpected(refuse(fmt::format("the claim `{}` is not a valid identifier", name)));
  return *id;
}

std::expected<std::string, JwtError> read_text(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  if (v == nullptr)
    return std::unexpected(refuse(fmt::format("the claim `{}` is missing", name)));
  if (!v->is_string())
    return std::unexpected(refuse(fmt::format("the claim `{}` is not a string", name)));
  return std::string(v->as_string());
}

// Checks the shape of the claims alone; whether `exp` lies in the past is decided by
// `decode_access_token_at`.
std::expected<TokenClaims, JwtError> read_token_claims(const boost::json::object& claims) {
  auto jti = QX_TRY(read_id(claims, "jti"));
  const boost::json::value* exp = claims.if_contains("exp");
  if (exp == nullptr)
    return std::unexpected(refuse("the claim `exp` is missing"));
  // Boost.JSON's parser keeps an integer as int64 when it fits and uses uint64 above that, so
  // 9223372036854775808 ends here as out of range, while 1.5 is a double and fails the next check
  // as no integer.
  if (exp->is_uint64())
    return std::unexpected(refuse("the claim `exp` is out of range"));
  if (!exp->is_int64())
    return std::unexpected(refuse("the claim `exp` is not an integer"));
  return TokenClaims{jti, exp->as_int64()};
}

std::expected<InternalTokenClaims, JwtError> read_internal_claims(const boost::json::object& claims) {
  InternalTokenClaims out;
  auto jti = QX_TRY(read_id(claims, "jti"));
  out.jti = jti;
  // Pointers to the fields let one loop fill all three strings. The claims are read in this order,
  // so a token lacking both `kind` and `scope` is refused for `kind`.
  for (auto [name, field] : {std::pair{"kind", &out.kind}, {"method", &out.method}, {"scope", &out.scope}}) {
    auto text = QX_TRY(read_text(claims, name));
    *field = std::move(text);
  }
  const boost::json::value* bindings = claims.if_contains("bindings");
  if (bindings == nullptr)
    return std::unexpected(refuse("the claim `bindings` is missing"));
  if (!bindings->is_object())
    return std::unexpected(refuse("the claim `bindings` is not an object"));
  // An empty object is accepted and leaves the bindings empty, which is what a route without
  // parameters needs. One value that is not a string refuses the whole token.
  for (const auto& member : bindings->as_object()) {
    if (!member.value().is_string())
      return std::unexpected(refuse("a value of the claim `bindings` is not a string"));
    out.bindings.emplace(member.key(), member.value().as_string());
  }
  return out;
}

std::string claims_json(const TokenClaims& claims) {
  boost::json::object o;
  o["jti"] = claims.jti.to_text();
  o["exp"] = claims.exp;
  return boost::json::serialize(o);
}

std::string claims_json(const InternalTokenClaims& claims) {
  boost::json::object bindings;
  for (const auto& [name, value] : claims.bindings)
    bindings[name] = value;
  boost::json::object o;
  o["jti"] = claims.jti.to_text();
  o["kind"] = claims.kind;
  o["method"] = claims.method;
  o["scope"] = claims.scope;
  o["bindings"] = std::move(bindings);
  return boost::json::serialize(o);
}

// Replaces every occurrence of `from`, never looking into text already put in.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Resuming at `at + to.size()` is also what ends the loop when the value contains the
  // placeholder: with `{id}` replaced by `x{id}`, a search from `at` would find it again for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Folds the letters A to Z by hand, so the result does not depend on the process's locale; other
// bytes must match exactly, and texts of different length are unequal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// An absolute URL with a host and a port that fits 16 bits, or the reason it is none.
std::expected<boost::urls::url, std::string> parse_callback_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed)
    return std::unexpected(parsed.error().message());
  if (parsed->encoded_host().empty())
    return std::unexpected<std::string>("empty host");
  if (parsed->has_port()) {
    auto port = parsed->port();
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535)
      return std::unexpected<std::string>("invalid port number");
  }
  // The parse result is a view into `text`; the copy owns its characters and may outlive the
  // caller's string.
  return boost::urls::url(*parsed);
}

} // namespace

// The secret is the text form of an identifier filled with random bytes. `RAND_bytes` returns 1 on
// success alone, and anything else panics, so no secret is ever made from the zeroed buffer.
JwtSecret generate_jwt_secret() {
  objects::Id::Bytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    panic("the operating system's random source could not give a JWT secret");
  return JwtSecret(objects::Id(bytes).to_text());
}

// Ten times the access lifetime, held at the limits of the type instead of overflowing, which
// would be undefined for a signed integer. Comparing with `max / 10` keeps the test itself in
// range: 922337203685477580 is still multiplied, one more gives `max`.
std::int64_t JwtConfig::refresh_lifetime() const {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (access_token_expiration > max / 10)
    return max;
  if (access_token_expiration < min / 10)
    return min;
  return access_token_expiration * 10;
}

// The refresh lifetime starts as 0 because `refresh_lifetime` is a member and needs the object
// first; it reads the access lifetime alone. An access lifetime of 3600 thus gives 36000.
JwtConfig jwt_config_from_secret(std::string secret, std::int64_t access_token_expiration) {
  JwtConfig config{JwtSecret(std::move(secret)), access_token_expiration, 0};
  config.refresh_token_expiration = config.refresh_lifetime();
  return config;
}

// Every call draws a new secret, so two default configurations do not share one; keep the returned
// value if tokens must be checked later.
JwtConfig default_jwt_config() {
  return jwt_config_from_secret(std::string(generate_jwt_secret().expose()),
                                JwtConfig::default_access_token_expiration);
}

// A missing secret prints as null in either form, so masked output still tells an unset secret
// from a set one.
boost::json::object jwt_config_to_json(const JwtConfig& config, SecretForm form) {
  boost::json::object o;
  if (!config.secret)
    o["secret"] = nullptr;
  else if (form == SecretForm::Revealed)
    o["secret"] = config.secret->expose();
  else
    o["secret"] = JwtSecret::mask;
  o["access_token_expiration"] = config.access_token_expiration;
  o["refresh_token_expiration"] = config.refresh_token_expiration;
  return o;
}

// All three parts must match exactly. The scope is compared with the route template, not with the
// filled-in path, and tokens from `issue_internal_token` carry `/api/v1` in it, so the template
// passed here needs that prefix too. A parameter too many, too few or with another value makes the
// maps differ.
bool InternalTokenClaims::authorizes(std::string_view request_method, std::string_view route_template,
                                     const std::map<std::string, std::string>& path_params) const {
  return method == request_method && scope == route_template && bindings == path_params;
}

std::string JwtError::message() const {
  switch (kind) {
  case Kind::JwtEncodingError: return "Could not encode JWT token: " + text;
  case Kind::JwtDecodingError: return "Could not decode JWT token: " + text;
  case Kind::InternalTokenKind: return "Internal token has unexpected kind: " + text;
  }
  // Reached when `kind` holds none of the listed values; the switch has no default.
  return {};
}

// The `{:?}` format puts the text in quotes and escapes it, so a line break or a quote in it
// cannot be mistaken for the end of the value.
std::string JwtError::debug() const {
  switch (kind) {
  case Kind::JwtEncodingError: return fmt::format("JwtEncodingError({:?})", text);
  case Kind::JwtDecodingError: return fmt::format("JwtDecodingError({:?})", text);
  case Kind::InternalTokenKind: return fmt::format("InternalTokenKind({:?})", text);
  }
  return {};
}

std::string WorkerRequestError::message() const {
  switch (kind) {
  case Kind::UrlParse: return "Error parsing URL: " + url_error;
  // A token error without its inner error yields the bare prefix instead of reading an empty
  // optional.
  case Kind::Token: return "Error minting internal token: " + (token_error ? token_error->message() : std::string());
  }
  return {};
}

std::string WorkerRequestError::debug() const {
  switch (kind) {
  case Kind::UrlParse: return fmt::format("UrlParse({:?})", url_error);
  case Kind::Token: return fmt::format("Token({})", token_error ? token_error->debug() : std::string());
  }
  return {};
}

// Accepts what HTTP calls a token: at least one character, each a letter, a digit or one of the
// listed marks. Case is kept, so `get` and `GET` become different methods, and `GET /` is refused
// for its space and slash.
std::optional<HttpMethod> HttpMethod::from_name(std::string_view name) {
  auto tchar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  if (name.empty() || !std::ranges::all_of(name, tchar))
    return std::nullopt;
  return HttpMethod(std::string(name));
}

std::expected<std::string, JwtError> issue_access_token(const JwtConfig& config, const TokenClaims& claims) {
  auto token = jwt::sign(config, claims_json(claims));
  // The identifier and expiry are logged, never the token, which would grant access to whoever
  // reads the log.
  if (token)
    token_log().debug("auth.token.issued jti={} exp={}", claims.jti, claims.exp);
  return token;
}

// Takes the time from the system clock, in whole seconds since the epoch as `exp` is counted; the
// checks themselves live in `decode_access_token_at`, which can be given any time.
std::expected<TokenClaims, JwtError> decode_access_token(const JwtConfig& config, std::string_view token) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return decode_access_token_at(config, token, now.count());
}

std::expected<TokenClaims, JwtError> decode_access_token_at(const JwtConfig& config, std::string_view token,
                                                            std::int64_t now_seconds) {
  auto object = QX_TRY(jwt::verify(config, token));
  auto claims = read_token_claims(object);
  if (!claims)
    return claims;
  if (claims->exp < 0)
    return std::unexpected(refuse("the claim `exp` is negative"));
  // The leeway is taken from the current time, not added to `exp`, since that sum would overflow
  // for an `exp` near the int64 maximum. The limit itself still passes: at time 1000 with a leeway
  // of, say, 60, an `exp` of 940 is accepted and 939 is expired.
  if (claims->exp < now_seconds - JwtConfig::leeway_seconds)
    return std::unexpected(refuse("the token has expired"));
  // No audience is accepted, so a token naming any is meant for someone else.
  if (object.contains("aud"))
    return std::unexpected(refuse("the token names an audience"));
  return claims;
}

// An access token made here cannot pass as an internal one: it has no `kind`, so
// `read_internal_claims` refuses it. The other way round, an internal token has no `exp` and fails
// in `read_token_claims`.
std::expected<InternalTokenClaims, JwtError> decode_internal_token(const JwtConfig& config, std::string_view token) {
  auto object = QX_TRY(jwt::verify(config, token));
  auto claims = read_internal_claims(object);
  if (!claims)
    return claims;
  // A wrong kind gets its own error, carrying the kind that was found, so callers can tell it from
  // a token that could not be decoded.
  if (claims->kind != InternalTokenClaims::internal_kind)
    return std::unexpected(JwtError::internal_token_kind(std::move(claims->kind)));
  return claims;
}

std::expected<HttpRequest, WorkerRequestError>
issue_internal_token(const JwtConfig& config, std::string_view address, HttpMethod method,
                     std::string_view route_template, std::span<const PathParam> path_params,
                     std::unordered_map<std::string, std::string> headers, bool body) {
  std::string path(route_template);
  std::map<std::string, std::string> bindings;
  for (const auto& [name, value] : path_params) {
    replace_all(path, "{" + name + "}", value);
    bindings.insert_or_assign(name, value);
  }

  // Checked before signing, so a bad address ends the call without a token having been issued.
  auto url = parse_callback_url(fmt::format("http://{}{}{}", address, api_prefix, path));
  if (!url)
    return std::unexpected(WorkerRequestError::url_parse(std::move(url).error()));

  InternalTokenClaims claims{objects::Id::new_id(), std::string(InternalTokenClaims::internal_kind), method.name(),
                             fmt::format("{}{}", api_prefix, route_template), std::move(bindings)};
  auto token = jwt::sign(config, claims_json(claims));
  if (!token)
    return std::unexpected(WorkerRequestError::token(std::move(token).error()));
  token_log().debug("auth.internal_token.issued jti={} scope={}", claims.jti, claims.scope);

  // Header names are case-insensitive: leave no second authorization behind.
  std::erase_if(headers, [](const auto& entry) { return ascii_iequal(entry.first, "authorization"); });
  // `emplace` leaves an existing key as it is, so the new token gets in because the line above
  // removed every spelling of the name, `Authorization` included.
  headers.emplace("authorization", "Bearer " + *token);
  return HttpRequest{std::move(*url), std::move(method), std::move(headers), body};
}

} // namespace qx::common
