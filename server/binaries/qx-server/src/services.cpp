#include "qx/bridge/provider.hpp"
#include "qx/common/env.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "startup.hpp"

namespace qx::server {

boost::asio::awaitable<Result<bridge::BridgeProviderHandle>>
create_bridge_provider(objects::Orchestrator orchestrator, const process::Params& /*params*/,
                       boost::asio::thread_pool& blocking) {
  if (orchestrator == objects::Orchestrator::Kubernetes) {
    auto created = co_await kubernetes::create_kube_bridge_provider(blocking.get_executor());
    if (!created)
      co_return fail(std::move(created).error());
    co_return std::move(*created);
  }
  // The folders come from the descriptor and the raw arguments, as the supervisor finds them.
  QX_CO_TRY(auto created, bridge::create_file_bridge_provider(common::current_dir_or_panic(),
                                                              bridge::process_arguments(), blocking.get_executor()));
  co_return std::move(created.handle);
}

} // namespace qx::server
