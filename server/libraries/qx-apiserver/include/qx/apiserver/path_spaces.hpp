#pragma once
// The API's two path spaces: the public one (the API under "/api/v1", the web user interface beside
// it) and the internal one of the workers, each with the not-found answer of its API.

#include "qx/http/router.hpp"

namespace qx::apiserver {

// 404 "not_found" with the description "API endpoint not found", whatever the request.
boost::asio::awaitable<http::Response> api_not_found_fallback(http::Request& request);
// The same with "Internal API endpoint not found".
boost::asio::awaitable<http::Response> internal_api_not_found_fallback(http::Request& request);

// The public path space: "/api/v1" followed by a route of the version group; every other path that
// is "/api" or begins with "/api/" gets `api_not_found_fallback`; the rest goes to the web user
// interface.
http::Router public_path_space(http::Router version_group, http::Handler web_ui);
// The internal path space: the routes under "/api/v1", `internal_api_not_found_fallback` for the
// other paths under "/api", the router's default 404 elsewhere.
http::Router internal_path_space(http::Router version_group);

} // namespace qx::apiserver
