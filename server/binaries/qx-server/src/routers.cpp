#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "qx/apiserver/handlers.hpp"
#include "qx/apiserver/layers.hpp"
#include "qx/apiserver/routes.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

using apiserver::Method;
using apiserver::Router;

// The routes that answer without a bearer token.
Router unauthenticated_routes() {
  Router ping;
  ping.route(Method::Get, "/ping", apiserver::ping_handler);
  Router group;
  group.merge(std::move(ping));
  return group;
}

// The routes that need a bearer token and a project resolved from the path.
Router project_scoped_routes(const apiserver::ApiServerContext& context) {
  Router routes;
  routes.route(Method::Get, "/projects/{project}/collections/{collection}", apiserver::get_collection_7(context));
  routes.route(Method::Get, "/projects/{project}/collections/{collection}/connection",
               apiserver::get_collection_connection_12(context));
  routes.route(Method::Post, "/projects/{project}/collections/{collection}/function-bundle-upload",
               apiserver::upload_33(context));
  routes.route(Method::Post, "/projects/{project}/collections/{collection}/functions/{function}/enable",
               apiserver::enable_30(context));
  routes.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/schema",
               apiserver::schema_79(context));
  return routes;
}

// The other routes that need a bearer token.
Router main_routes(const apiserver::ApiServerContext& context) {
  Router routes;
  routes.route(Method::Get, "/auth/info", apiserver::user_info_2(context));
  routes.route(Method::Get, "/runtime-info", apiserver::info_68(context));
  routes.route(Method::Get, "/status", apiserver::status_67(context));
  return routes;
}

// The worker-facing routes, under "/internal/".
Router internal_routes() { return Router{}; }

Result<apiserver::Handler> finish(Router router) {
  auto handler = std::move(router).into_handler();
  if (!handler)
    return std::unexpected(std::move(handler).error());
  return std::move(*handler);
}

} // namespace

Result<apiserver::Handler> build_public_router(const RouteLayers& layers, const apiserver::ApiServerContext& context,
                                               std::chrono::seconds request_timeout) {
  Router project = project_scoped_routes(context);
  if (layers.project_resolver)
    project.layer(layers.project_resolver);
  Router guarded = main_routes(context);
  guarded.merge(std::move(project));
  // Every route below needs a valid bearer access token; the project is resolved after that check.
  if (layers.authorization)
    guarded.layer(layers.authorization);
  Router version = unauthenticated_routes();
  version.merge(std::move(guarded));
  auto handler = finish(apiserver::public_path_space(std::move(version), web_ui_handler));
  if (!handler)
    return handler;
  return apiserver::with_public_router_layers(std::move(*handler), request_timeout);
}

Result<apiserver::Handler> build_internal_router(const RouteLayers& layers, std::chrono::seconds request_timeout) {
  Router internal = internal_routes();
  // The internal-token layer guards the routes only: unknown paths get the not-found answer
  // without a token.
  if (layers.internal_token)
    internal.route_layer(layers.internal_token);
  Router version;
  version.merge(std::move(internal));
  auto handler = finish(apiserver::internal_path_space(std::move(version)));
  if (!handler)
    return handler;
  return apiserver::with_router_layers(std::move(*handler), request_timeout);
}

boost::asio::awaitable<apiserver::Response> web_ui_handler(apiserver::Request request) {
  if (request.method != Method::Get && request.method != Method::Head)
    co_return apiserver::Response::text(405, "Method not allowed");
  // This build carries no web assets: every page is the built-in not-found page.
  apiserver::Response page{.status = 404, .headers = {}, .body = {}};
  page.headers.set("content-type", "text/html; charset=utf-8");
  page.body = "<!DOCTYPE html><html><head><title>404 Not Found</title></head>"
              "<body><h1>404 Not Found</h1></body></html>";
  co_return page;
}

Result<std::string> internal_endpoint_authority(const std::vector<objects::SocketAddress>& bound,
                                                const std::optional<std::string>& advertised_host) {
  if (bound.empty())
    return fail(InlineError::at(ApiError::InputError, "At least one address is required"));
  const objects::SocketAddress& first = bound.front();
  std::string text;
  if (advertised_host) {
    std::string_view host = *advertised_host;
    if (auto at = host.rfind('@'); at != std::string_view::npos)
      host.remove_prefix(at + 1);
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
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed)
    return fail(InlineError::at(ApiError::InputError,
                                fmt::format("'{}' is not a valid authority: {}", text, parsed.error().message())));
  return text;
}

} // namespace qx::server
