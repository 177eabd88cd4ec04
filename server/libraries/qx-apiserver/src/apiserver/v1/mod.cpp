#include "qx/apiserver/error_status.hpp"
#include "qx/apiserver/routes.hpp"

namespace qx::apiserver {

boost::asio::awaitable<Response> api_not_found_fallback(Request) {
  co_return error_response(InlineError::at(ApiError::NotFound, "API endpoint not found", api_not_found_site));
}

} // namespace qx::apiserver
