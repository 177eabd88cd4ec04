#include "handlers/handler_support.hpp"

#include "qx/objects/dxo/query.hpp"

namespace qx::apiserver::handlers {

std::expected<objects::ListParams, Response> list_params_extract(const Request& request) {
  const auto pairs = dxo::parse_query_string(request.query());
  auto params = objects::ListParams::from_query(pairs);
  if (!params)
    return std::unexpected(rejection(400, "Failed to deserialize query string: " + params.error().message(),
                                     "FailedToDeserializeQueryString"));
  return std::move(*params);
}

} // namespace qx::apiserver::handlers
