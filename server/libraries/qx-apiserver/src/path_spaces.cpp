/*
 * Builds the two route trees, public and internal, by nesting a version group under "/v1" and that
 * under "/api". Each tree has its own not-found handler with its own error code, set on the router
 * that holds "/v1". The routers are taken by value and moved inward, so a caller's group is used
 * up.
 */
#include "qx/apiserver/path_spaces.hpp"

#include "qx/apiserver/error_codes.hpp"
#include "qx/http/error_status.hpp"

namespace qx::apiserver {

using http::Request;
using http::Response;
using http::Router;

boost::asio::awaitable<Response> api_not_found_fallback(Request&) {
  co_return http::error_response(QxError::from_located_error(
      InlineError::at(ApiError::NotFound, "API endpoint not found", codes::api_endpoint_not_found)));
}

boost::asio::awaitable<Response> internal_api_not_found_fallback(Request&) {
  co_return http::error_response(QxError::from_located_error(
      InlineError::at(ApiError::NotFound, "Internal API endpoint not found", codes::internal_api_endpoint_not_found)));
}

Router public_path_space(Router version_group, http::Handler web_ui) {
  Router v1;
  v1.nest("/v1", std::move(version_group)).fallback(api_not_found_fallback);
  Router api;
  // The fallback set on v1 travels with it, so an unmatched path under "/api" gets the API's
  // not-found error and not the web UI page.
  api.nest("/api", std::move(v1));
  Router web;
  web.fallback(std::move(web_ui));
  api.merge(std::move(web));
  return api;
}

Router internal_path_space(Router version_group) {
  Router v1;
  v1.nest("/v1", std::move(version_group)).fallback(internal_api_not_found_fallback);
  Router api;
  api.nest("/api", std::move(v1));
  return api;
}

} // namespace qx::apiserver
