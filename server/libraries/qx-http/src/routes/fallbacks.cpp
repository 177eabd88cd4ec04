// The answers for paths under "/api/v1" that no route takes, on the public and the internal server.
#include "qx/http/error_codes.hpp"
#include "qx/http/error_status.hpp"
#include "qx/http/routes.hpp"

namespace qx::http {

boost::asio::awaitable<Response> api_not_found_fallback(Request&) {
  co_return error_response(
      InlineError::at(ApiError::NotFound, "API endpoint not found", codes::api_endpoint_not_found));
}

boost::asio::awaitable<Response> internal_api_not_found_fallback(Request&) {
  co_return error_response(
      InlineError::at(ApiError::NotFound, "Internal API endpoint not found", codes::internal_api_endpoint_not_found));
}

} // namespace qx::http
