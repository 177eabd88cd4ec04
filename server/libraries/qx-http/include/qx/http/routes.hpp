#pragma once
// The liveness probe, which the server assembly installs itself.

#include "qx/error.hpp"
#include "qx/http/http.hpp"

namespace qx::http {

// GET /ping: 200 with an empty body.
boost::asio::awaitable<Response> ping_handler(Request& request);

} // namespace qx::http
