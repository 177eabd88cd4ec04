#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "header_text.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/authz/session_provider.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/log_value.hpp"
#include "qx/common/logging.hpp"
#include "qx/http/error_status.hpp"
#include "qx/objects/auth_error.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/records/envelope.hpp"

namespace qx::apiserver {

namespace asio = boost::asio;

namespace {

spdlog::logger& authorization_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::layers::authorization");
  return logger;
}

Response refuse(objects::AuthError error) { return error_response(QxError(std::move(error))); }

// The words of a text, separated by runs of white space (the text is already visible ASCII and
// tabs): the first two, and how many there are. A word's end is found by a scan for each blank, not
// by a test of each byte.
struct Words {
  std::array<std::string_view, 2> first;
  std::size_t count = 0;
};

Words words(std::string_view text) {
  Words out;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    if (i == text.size())
      return out;
    const std::size_t end = std::min({text.find(' ', i), text.find('\t', i), text.size()});
    if (out.count < out.first.size())
      out.first[out.count] = text.substr(i, end - i);
    ++out.count;
    i = end;
  }
}

// Access tokens already verified, with their claims. A client presents the same token with every
// request, and checking its signature costs more than the rest of the layer. Only tokens that
// decoded are kept, under their whole text, signature included; the expiry is checked on every use,
// and a token past it is decoded afresh, so that its refusal is the decoder's own.
class VerifiedAccessTokens {
public:
  explicit VerifiedAccessTokens(std::shared_ptr<const common::JwtConfig> jwt) : jwt_(std::move(jwt)) {}

  std::expected<common::TokenClaims, common::JwtError> decode(const std::string& token) {
    const std::int64_t now = now_seconds();
    // Each thread also keeps the last token it took from here: a connection's requests come to one
    // thread with one token, and finding it there takes neither the table's lock nor a hash of it.
    thread_local LastToken last;
    if (last.table == id_ && last.token == token && !expired(last.claims, now))
      return last.claims;
    {
      std::lock_guard lock(mutex_);
      auto found = tokens_.find(token);
      if (found != tokens_.end() && !expired(found->second, now)) {
        last = LastToken{id_, token, found->second};
        return found->second;
      }
    }
    auto claims = common::decode_access_token_at(*jwt_, token, now);
    if (claims) {
      last = LastToken{id_, token, *claims};
      std::lock_guard lock(mutex_);
      // Bounded: a full table starts again rather than growing with every token ever seen.
      if (tokens_.size() >= capacity)
        tokens_.clear();
      tokens_.insert_or_assign(token, *claims);
    }
    return claims;
  }

private:
  static constexpr std::size_t capacity = 4096;

  // A thread's last token, and the table (by its number: the numbers are never reused) it came from.
  struct LastToken {
    std::uint64_t table = 0;
    std::string token;
    common::TokenClaims claims;
  };

  static bool expired(const common::TokenClaims& claims, std::int64_t now) {
    return claims.exp < now - common::JwtConfig::leeway_seconds;
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  const std::uint64_t id_ = next_id();
  std::shared_ptr<const common::JwtConfig> jwt_;
  std::mutex mutex_;
  std::unordered_map<std::string, common::TokenClaims> tokens_;
};

// The one route that admits an access token past its expiry: the refresh token it carries outlives
// the access token, and the refresh checks that token itself.
constexpr std::string_view refresh_route = "/api/v1/auth/refresh";

bool admits_expired_access_token(const Request& request) {
  return request.method == Method::Post && request.route == refresh_route;
}

// The claims of a token whose signature and form are sound, whatever its expiry: read as at the
// epoch, before which no token expires.
std::expected<common::TokenClaims, common::JwtError> decode_past_expiry(const common::JwtConfig& jwt,
                                                                        const std::string& token) {
  return common::decode_access_token_at(jwt, token, 0);
}

} // namespace

Layer authorization_layer(std::shared_ptr<const LayerState> state) {
  auto verified = std::make_shared<VerifiedAccessTokens>(state->jwt);
  return [state = std::move(state), verified = std::move(verified)](Handler inner) -> Handler {
    return [state, verified, inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      using objects::AuthError;
      spdlog::logger& log = authorization_log();
      auto header = request.headers.get("authorization");
      if (!header)
        co_return refuse(AuthError::missing_authorization_header());
      if (!detail::is_header_text(*header)) {
        log.warn("Invalid authorization header: {}", detail::header_text_error_debug());
        co_return refuse(AuthError::invalid_authorization_header_value("It must be a string"));
      }
      const Words parts = words(*header);
      if (parts.count != 2) {
        log.warn("Invalid authorization header, not 2 words: {}", parts.count);
        co_return refuse(AuthError::invalid_authorization_header_value("It should be 2 words: Bearer <ACCESS_TOKEN>"));
      }
      if (parts.first[0] != "Bearer") {
        log.warn("Invalid authorization header, not a Bearer token: {}", common::log_value(parts.first[0]));
        co_return refuse(AuthError::invalid_authorization_header_value("Not a Bearer token"));
      }
      std::string token(parts.first[1]);
      auto claims = verified->decode(token);
      if (!claims && admits_expired_access_token(request)) {
        if (auto past = decode_past_expiry(*state->jwt, token))
          claims = std::move(past);
      }
      if (!claims) {
        log.error("Could not decode token: {}", common::log_values(detail::pretty(claims.error().debug())));
        co_return refuse(AuthError::authentication_failed());
      }
      const objects::AccessTokenId token_id(claims->jti);
      auto session = co_await state->sessions->session(token_id);
      if (!session) {
        log.error("Could not get session: {}", session.error().debug(true));
        co_return refuse(AuthError::authentication_failed());
      }
      const authz::Session& s = **session;
      common::authenticate_log_caller();
      request.extensions.insert(records::RequestContext::for_session(s.access_token_id, s.user_id));
      request.extensions.insert(objects::AccessToken::from_stored(std::move(token)));
      if (!log.should_log(spdlog::level::info))
        co_return co_await inner(request);
      // Only the last 13 characters of the access token id are logged. Built by appending the ids'
      // texts from buffers of their own: this runs for every request.
      std::array<char, objects::Id::text_length> user_id;
      std::array<char, objects::Id::text_length> token_id_text;
      objects::fmt_id_base32hex(s.user_id.id(), user_id);
      objects::fmt_id_base32hex(s.access_token_id.id(), token_id_text);
      std::string fields;
      fields.reserve(64 + user_id.size() + s.user_name.size());
      fields += "user_id=";
      fields.append(user_id.data(), user_id.size());
      fields += " user_name=";
      fields += s.user_name;
      fields += " access_token_id=";
      fields.append(token_id_text.data() + (objects::Id::text_length - objects::Id::tail_length),
                    objects::Id::tail_length);
      auto span = common::LogSpan::child("authorized", fields);
      co_return co_await common::in_log_span(std::move(span), inner(request));
    };
  };
}

} // namespace qx::apiserver
