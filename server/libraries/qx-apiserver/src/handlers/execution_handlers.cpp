// The execution area: what the server can run.
#include "handlers/handler_support.hpp"
#include "qx/services/system/runtime_info_service.hpp"

namespace qx::apiserver {

struct ExecutionServices {
  services::RuntimeInfoService runtime_info;
};

std::shared_ptr<const ExecutionServices> execution_services(const ApiServerResources& r) {
  return std::make_shared<const ExecutionServices>(
      ExecutionServices{services::runtime_info_service(r.runtime_context)});
}

namespace handlers {

// GET /runtime-info
Handler info_68(AreaHandle<ExecutionServices> area) {
  return
      [area = std::move(area)](Request request) { return context_read(area, area->runtime_info, std::move(request)); };
}

} // namespace handlers

void execution_routes(RouteGroups& routes, std::shared_ptr<const ExecutionServices> area) {
  routes.main.route(Method::Get, "/runtime-info", handlers::info_68(std::move(area)));
}

} // namespace qx::apiserver
