/*
 * Runs the API and internal servers until shutdown, through one shared coroutine that hands
 * HttpServer a wait function made from the receiver.
 */
#include "qx/http/servers.hpp"

namespace qx::http {

namespace {
// Taken by value, so the coroutine frame keeps the receiver alive while suspended.
boost::asio::awaitable<void> wait_changed(common::ShutdownReceiver receiver) { co_await receiver.changed(); }

boost::asio::awaitable<common::ServerOutcome> serve(HttpServer server, common::ShutdownReceiver shutdown) {
  QX_CO_CHECK(co_await std::move(server).serve(shutdown_wait(std::move(shutdown))));
  co_return common::ServerOutcome{};
}
} // namespace

ShutdownWait shutdown_wait(common::ShutdownReceiver receiver) {
  return [receiver] { return wait_changed(receiver); };
}

// Moves server_ out, so run works once per object.
boost::asio::awaitable<common::ServerOutcome> ApiServer::run(common::ShutdownReceiver shutdown) {
  return serve(std::move(server_), std::move(shutdown));
}

boost::asio::awaitable<common::ServerOutcome> InternalServer::run(common::ShutdownReceiver shutdown) {
  return serve(std::move(server_), std::move(shutdown));
}

} // namespace qx::http
