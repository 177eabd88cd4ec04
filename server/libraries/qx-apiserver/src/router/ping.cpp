/*
 * Answers a ping with an empty 200, whatever the request holds.
 */
#include "qx/apiserver/routes.hpp"

namespace qx::apiserver {

boost::asio::awaitable<Response> ping_handler(Request&) { co_return Response::empty(200); }

} // namespace qx::apiserver
