/*
 * Wraps a router in three outer layers: a time limit, the CORS headers and tracing. Each layer
 * turns a Handler into a Handler, so with_router_layers composes them from the inside out, and a
 * request passes tracing, then CORS, then the timeout before it reaches the router.
 */
#include <boost/asio/steady_timer.hpp>

#include "async.hpp"
#include "qx/apiserver/layers.hpp"

namespace qx::apiserver {

namespace asio = boost::asio;

Layer timeout_layer(std::chrono::seconds duration) {
  return [duration](Handler inner) -> Handler {
    return [duration, inner = std::move(inner)](Request request) -> asio::awaitable<Response> {
      auto answer = co_await detail::with_timeout(inner(std::move(request)), duration);
      if (!answer)
        co_return Response::empty(408);
      co_return std::move(*answer);
    };
  };
}

namespace {
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";
}

Layer cors_layer() {
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](Request request) -> asio::awaitable<Response> {
      // Answered without calling the inner handler, so an OPTIONS request never reaches the
      // timeout or the router.
      if (request.method == Method::Options) {
        Response preflight = Response::empty(200);
        preflight.headers.add("vary", std::string(vary_value));
        preflight.headers.add("access-control-allow-methods", "GET,POST,PUT,DELETE");
        preflight.headers.add("access-control-allow-headers", "authorization,accept,content-type");
        co_return preflight;
      }
      Response response = co_await inner(std::move(request));
      response.headers.add("vary", std::string(vary_value));
      co_return response;
    };
  };
}

Handler with_router_layers(Handler router, std::chrono::seconds request_timeout) {
  // The timeout lies inside CORS, so that its 408 answer gets the vary header too.
  Handler h = timeout_layer(request_timeout)(std::move(router));
  h = cors_layer()(std::move(h));
  return trace_layer()(std::move(h));
}

} // namespace qx::apiserver
