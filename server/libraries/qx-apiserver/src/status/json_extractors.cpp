// The JSON body extractor's instances for the worker callbacks and the simple permission grants,
// instantiated once here.

#include "qx/apiserver/extractors.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/worker_messages.hpp"

namespace qx::apiserver {

boost::asio::awaitable<std::expected<records::ResponseMessagePayload, JsonError>>
json_extract_response_message(const Request& request) {
  co_return co_await json_extract<records::ResponseMessagePayload>(request, json_read<records::ResponseMessagePayload>);
}

boost::asio::awaitable<std::expected<records::SimplePermissionGrant, JsonError>>
json_extract_simple_permission_grant(const Request& request) {
  co_return co_await json_extract<records::SimplePermissionGrant>(request, json_read<records::SimplePermissionGrant>);
}

} // namespace qx::apiserver
