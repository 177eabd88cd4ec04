/*
 * Assembles the public and the internal request handlers from the route groups, and works out the
 * authority under which the internal endpoint is reached. A layer covers the routes its router
 * holds when the layer is added, so the order of layering and merging decides which requests pass
 * which check. Each builder moves its groups out of the shared RouteGroups, and the two take
 * different groups, so both can run on one object, but each only once.
 */
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "error_codes.hpp"
#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/path_spaces.hpp"
#include "qx/apiserver/web_assets.hpp"
#include "qx/http/layers.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

using apiserver::Method;
using apiserver::Router;

Result<apiserver::Handler> finish(Router router) {
  auto handler = QX_TRY(std::move(router).into_handler());
  return handler;
}

} // namespace

Result<apiserver::Handler> build_public_router(const RouteLayers& layers, apiserver::RouteGroups& routes,
                                               std::chrono::seconds request_timeout) {
  Router project = std::move(routes.project);
  // An unset layer is skipped. Added before the merge, this one covers the project routes and not
  // those of the main group.
  if (layers.project_resolver)
    project.layer(layers.project_resolver);
  Router guarded = std::move(routes.main);
  guarded.merge(std::move(project));
  // Every route below needs a valid bearer access token; the project is resolved after that check.
  if (layers.authorization)
    guarded.layer(layers.authorization);
  // The unauthenticated routes join after the authorization layer is in place and so stay outside
  // it. Merging them earlier would demand a token for them.
  Router version = std::move(routes.unauthenticated);
  version.merge(std::move(guarded));
  auto handler = finish(apiserver::public_path_space(std::move(version), apiserver::web_ui_handler));
  if (!handler)
    return handler;
  return http::with_public_router_layers(std::move(*handler), request_timeout);
}

Result<apiserver::Handler> build_internal_router(const RouteLayers& layers, apiserver::RouteGroups& routes,
                                                 std::chrono::seconds request_timeout) {
  Router internal = std::move(routes.internal);
  // The internal-token layer guards the routes only: unknown paths get the not-found answer
  // without a token.
  if (layers.internal_token)
    internal.route_layer(layers.internal_token);
  Router version;
  version.merge(std::move(internal));
  auto handler = finish(apiserver::internal_path_space(std::move(version)));
  if (!handler)
    return handler;
  return http::with_router_layers(std::move(*handler), request_timeout);
}

Result<std::string> internal_endpoint_authority(const std::vector<objects::SocketAddress>& bound,
                                                const std::optional<std::string>& advertised_host) {
  if (bound.empty())
    return fail(InlineError::at(ApiError::InputError, "At least one address is required",
                                codes::internal_endpoint_without_address));
  // Only the first bound address counts; its port is used even when a host is advertised.
  const objects::SocketAddress& first = bound.front();
  std::string text;
  // Keeps just the host of the advertised text: with bound port 2457, "user@node:8080" becomes
  // "node:2457" and "[::1]:9" becomes "[::1]:2457".
  if (advertised_host) {
    std::string_view host = *advertised_host;
    if (auto at = host.rfind('@'); at != std::string_view::npos)
      host.remove_prefix(at + 1);
    // Brackets are handled first because an IPv6 address holds colons itself, and cutting at the
    // first would break it.
    if (host.starts_with('[')) {
      if (auto close = host.find(']'); close != std::string_view::npos)
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    text = fmt::format("{}:{}", host, first.port());
  } else {
    std::ostringstream out;
    out << first;
    text = out.str();
  }
  // Parsed only to validate; the caller gets the text itself.
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed)
    return fail(InlineError::at(ApiError::InputError,
                                fmt::format("'{}' is not a valid authority: {}", text, parsed.error().message()),
                                codes::internal_endpoint_invalid_authority));
  return text;
}

} // namespace qx::server
