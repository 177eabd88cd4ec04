// The authentication area: the caller's own user.
#include "handlers/handler_support.hpp"
#include "qx/services/system/user_info_service.hpp"

namespace qx::apiserver {

struct AuthServices {
  services::UserInfoService user_info;
};

std::shared_ptr<const AuthServices> auth_services(const ApiServerResources& r) {
  return std::make_shared<const AuthServices>(AuthServices{services::user_info_service(r.db)});
}

namespace handlers {

// GET /auth/info
Handler user_info_2(AreaHandle<AuthServices> area) {
  return [area = std::move(area)](Request request) { return context_read(area, area->user_info, std::move(request)); };
}

} // namespace handlers

void auth_routes(RouteGroups& routes, std::shared_ptr<const AuthServices> area) {
  routes.main.route(Method::Get, "/auth/info", handlers::user_info_2(std::move(area)));
}

} // namespace qx::apiserver
