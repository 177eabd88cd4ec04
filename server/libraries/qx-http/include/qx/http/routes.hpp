#pragma once
// Handlers that the server assembly installs itself: the not-found fallbacks of the public and
// internal APIs and the liveness probe.

#include "qx/error.hpp"
#include "qx/http/http.hpp"

namespace qx::http {

// 404 "not_found" with the description "API endpoint not found", whatever the request.
boost::asio::awaitable<Response> api_not_found_fallback(Request& request);
// The same with "Internal API endpoint not found".
boost::asio::awaitable<Response> internal_api_not_found_fallback(Request& request);
// GET /ping: 200 with an empty body.
boost::asio::awaitable<Response> ping_handler(Request& request);

} // namespace qx::http

#include "qx/http/router.hpp"

namespace qx::http {

// The public path space: "/api/v1" followed by a route of the version group; every other path that
// is "/api" or begins with "/api/" gets `api_not_found_fallback`; the rest goes to the web user
// interface.
Router public_path_space(Router version_group, Handler web_ui);
// The internal path space: the routes under "/api/v1", `internal_api_not_found_fallback` for the
// other paths under "/api", the router's default 404 elsewhere.
Router internal_path_space(Router version_group);

} // namespace qx::http
