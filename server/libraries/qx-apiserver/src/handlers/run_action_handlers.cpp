// The logical versions area: replaying a logical function run. The route is not under a project: the
// service finds the project from the run the path names, and the POST carries no body.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/logical/replay.hpp"

namespace qx::apiserver::handlers {

void logical_versions_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.main.post(
      "/logical-function-runs/{logical_function_run}/replay",
      {"replay_46", "Logical Versions",
       "Re-execute a finished LFR \u2014 mint a new concrete PhysicalFunctionRun against the latest patch"},
      runs::logical_function_run_replay_service(r.db, r.authz, r.scheduler_notify),
      create<records::LogicalFunctionRunParam>);
}

} // namespace qx::apiserver::handlers
