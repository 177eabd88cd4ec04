#pragma once
// The layers that wrap a whole router: request time-out, CORS, request trace and response
// compression.

#include <chrono>

#include "qx/http/http.hpp"

namespace qx::http {

// A request not answered within the duration gets 408 with an empty body; its work is cancelled.
// The duration must be positive: the configuration replaces other values by its default.
Layer timeout_layer(std::chrono::seconds duration);

// Answers OPTIONS itself (200, the allowed methods and headers, no allowed origin) and adds Vary
// to every other answer.
Layer cors_layer();

// One "request" span per request under the target qx_apiserver::layers::tracing.
Layer trace_layer();

// Compresses answers of 32 bytes or more with the coding the request accepts with the highest
// weight (zstd, br, gzip, deflate; between equal weights in this order). Answers already encoded,
// partial ones, images other than SVG, gRPC and event streams stay as they are.
Layer compression_layer();

// Time-out, then CORS, then trace: a request meets them in the reverse order.
Handler with_router_layers(Handler router, std::chrono::seconds request_timeout);
// The same, then response compression, outermost: the public router's layers.
Handler with_public_router_layers(Handler router, std::chrono::seconds request_timeout);

} // namespace qx::http
