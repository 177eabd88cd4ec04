/*
 * Answers with an empty 200 without looking at the request or waiting.
 */
#include "qx/http/routes.hpp"

namespace qx::http {

boost::asio::awaitable<Response> ping_handler(Request&) { co_return Response::empty(200); }

} // namespace qx::http
