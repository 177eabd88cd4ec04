#include "handlers/handler_support.hpp"

#include "qx/objects/dxo/query.hpp"

namespace qx::apiserver::handlers {

std::expected<Caller, Response> caller_extract(const Request& request, bool project_scoped) {
  auto context = QX_TRY(request_context_extract(request));
  if (!project_scoped)
    return Caller{std::move(context), std::nullopt};
  auto project = QX_TRY(project_id_extract(request));
  return Caller{std::move(context), std::move(project)};
}

std::expected<objects::ListParams, Response> list_params_extract(const Request& request) {
  const auto pairs = objects::dxo::parse_query_string(request.query());
  auto params = objects::ListParams::from_query(pairs);
  if (!params)
    return std::unexpected(rejection(400, "Failed to deserialize query string: " + params.error().message(),
                                     "FailedToDeserializeQueryString"));
  return std::move(*params);
}

} // namespace qx::apiserver::handlers
