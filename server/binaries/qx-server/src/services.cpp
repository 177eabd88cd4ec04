#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "qx/apiserver/api_context.hpp"

#include "qx/bridge/provider.hpp"
#include "qx/common/env.hpp"
#include "qx/common/settings.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

// The etc folder could not be created.
struct EtcError {
  static constexpr std::string_view type_name = "EtcError";
  std::filesystem::path location;
  std::string cause;

  std::uint16_t code() const { return 0; }
  std::string message() const {
    return fmt::format("Error creating the server catalog instance '{}': {}", location.string(), cause);
  }
};

std::filesystem::path etc_folder(const process::Params& params, const std::filesystem::path& cwd) {
  if (auto inf = common::read_inf())
    return inf->etc;
  if (params.etc)
    return *params.etc;
  return cwd / "etc";
}

} // namespace

Result<CreatedBridge> create_bridge_provider(objects::Orchestrator orchestrator, const process::Params& params,
                                             boost::asio::thread_pool& blocking) {
  if (orchestrator == objects::Orchestrator::Kubernetes)
    return fail(InlineError::at(ApiError::NotImplemented, "the Kubernetes bridge is not available in this build"));
  const std::filesystem::path cwd = common::current_dir_or_panic();
  std::filesystem::path etc = etc_folder(params, cwd);
  std::error_code error;
  std::filesystem::create_directories(etc, error);
  if (error)
    return fail(EtcError{etc, error.message()});
  return CreatedBridge{bridge::make_file_bridge_provider(bridge::connections_folder(cwd), blocking), std::move(etc)};
}

apiserver::ApiServerContext apiserver_build_context(const ApiServerResources& r) {
  using namespace apiserver;
  return ApiServerContext{
      .auth = auth_services(r),
      .collection = collection_services(r),
      .execution = execution_services(r),
      .function = function_services(r),
      .group = group_services(r),
      .metrics = metrics_services(r),
      .permission = permission_services(r),
      .project = project_services(r),
      .role = role_services(r),
      .run_action = run_action_services(r),
      .simple_permission = simple_permission_services(r),
      .system = system_services(r),
      .table = table_services(r),
      .user = user_services(r),
      .user_role = user_role_services(r),
  };
}

} // namespace qx::server
