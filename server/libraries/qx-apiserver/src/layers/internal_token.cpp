/*
 * Guards its inner handler with an internal token: the Authorization header must carry a bearer
 * token that decodes and that authorizes this request's method, route template and path
 * parameters. A failure is answered at once with the error of its stage: missing, invalid or
 * mismatch. On success an internal request context is put in the extensions before the inner
 * handler runs.
 */
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "header_text.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/log_value.hpp"
#include "qx/common/logging.hpp"
#include "qx/http/error_status.hpp"
#include "qx/records/envelope.hpp"

namespace qx::apiserver {

namespace asio = boost::asio;

namespace {

spdlog::logger& internal_token_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::layers::internal_token");
  return logger;
}

Response refuse(records::InternalTokenError error) { return error_response(QxError(std::move(error))); }

} // namespace

Layer internal_token_layer(std::shared_ptr<const LayerState> state) {
  return [state = std::move(state)](Handler inner) -> Handler {
    return [state, inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      using records::InternalTokenError;
      constexpr std::string_view prefix = "Bearer ";
      auto header = request.headers.get("authorization");
      if (!header || !detail::is_header_text(*header) || !header->starts_with(prefix))
        co_return refuse(InternalTokenError::missing());
      // "Bearer abc" gives "abc". The prefix is matched exactly, so "bearer abc" was already
      // refused as missing.
      std::string_view token = header->substr(prefix.size());

      auto claims = common::decode_internal_token(*state->jwt, token);
      if (!claims) {
        internal_token_log().warn("decode failed: {}", common::log_values(detail::pretty(claims.error().debug())));
        co_return refuse(InternalTokenError::invalid(claims.error().message()));
      }

      // Should a name come twice, insert_or_assign keeps its last value.
      std::map<std::string, std::string> params;
      for (const auto& [name, value] : request.params)
        params.insert_or_assign(name, value);
      // A method outside the enum is compared by its own text.
      std::string_view method =
          request.method == Method::Other ? std::string_view(request.method_text) : method_name(request.method);
      // A request that matched no route has no template to compare, one whose parameters cannot be read
      // no values.
      if (request.route.empty() || request.params.refusal() || !claims->authorizes(method, request.route, params)) {
        internal_token_log().error("internal token does not authorize this request scope={:?} method={:?} path={}",
                                   claims->scope, claims->method,
                                   request.route.empty() ? std::string("None") : fmt::format("{:?}", request.route));
        co_return refuse(InternalTokenError::mismatch());
      }
      // Reached only once the claims match, so a refused request gets no context.
      common::authenticate_log_caller();
      request.extensions.insert(records::RequestContext::for_internal());
      // Without info logging the span is skipped and its text is not built.
      if (!internal_token_log().should_log(spdlog::level::info))
        co_return co_await inner(request);
      auto span = common::LogSpan::child("internal_token_request", fmt::format("scope={}", claims->scope));
      co_return co_await common::in_log_span(std::move(span), inner(request));
    };
  };
}

} // namespace qx::apiserver
