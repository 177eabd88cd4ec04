#include "qx/apiserver/api_context.hpp"

#include "qx/bridge/provider.hpp"
#include "qx/common/env.hpp"
#include "startup.hpp"

namespace qx::server {

Result<CreatedBridge> create_bridge_provider(objects::Orchestrator orchestrator, const process::Params& /*params*/,
                                             boost::asio::thread_pool& blocking) {
  if (orchestrator == objects::Orchestrator::Kubernetes)
    return fail(InlineError::at(ApiError::NotImplemented, "the Kubernetes bridge is not available in this build"));
  // The folders come from the descriptor and the raw arguments, as the supervisor finds them.
  auto created = QX_TRY(bridge::create_file_bridge_provider(common::current_dir_or_panic(), bridge::process_arguments(),
                                                            blocking.get_executor()));
  return CreatedBridge{std::move(created.handle), std::move(created.folders.etc)};
}

apiserver::ApiServerContext apiserver_build_context(const ApiServerResources& r) {
  using namespace apiserver;
  return ApiServerContext{
      .auth = auth_services(r),
      .collection = collection_services(r),
      .execution = execution_services(r),
      .function = function_services(r),
      .function_run = function_run_services(r),
      .group = group_services(r),
      .metrics = metrics_services(r),
      .permission = permission_services(r),
      .project = project_services(r),
      .role = role_services(r),
      .run_action = run_action_services(r),
      .simple_permission = simple_permission_services(r),
      .system = system_services(r),
      .table = table_services(r),
      .transaction = transaction_services(r),
      .user = user_services(r),
      .user_role = user_role_services(r),
      .worker = worker_services(r),
      .execute = execute_services(r),
  };
}

} // namespace qx::server
