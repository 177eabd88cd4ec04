#include <spdlog/logger.h>

#include "qx/access/runtime_info_service.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "qx/records/server_catalog.hpp"
#include "startup.hpp"

namespace qx::server {

boost::asio::awaitable<Result<CreatedBridge>> create_bridge_provider(objects::Orchestrator orchestrator,
                                                                     const process::Params& /*params*/,
                                                                     boost::asio::thread_pool& blocking) {
  if (orchestrator == objects::Orchestrator::Kubernetes) {
    auto created = co_await kubernetes::create_kube_bridge_provider(blocking.get_executor());
    if (!created)
      co_return fail(std::move(created).error());
    co_return CreatedBridge{std::move(*created), std::nullopt};
  }
  // The folders come from the descriptor and the raw arguments, as the supervisor finds them.
  QX_CO_TRY(auto created, bridge::create_file_bridge_provider(common::current_dir_or_panic(),
                                                              bridge::process_arguments(), blocking.get_executor()));
  co_return CreatedBridge{std::move(created.handle), std::move(created.folders.etc)};
}

boost::asio::awaitable<Result<std::shared_ptr<access::RuntimeContext>>>
load_runtime_context_from_catalog(bridge::BridgeProvider& bridge) {
  static spdlog::logger& log = common::log_target("qx_services::execution::services::runtime_info");
  auto read = [&](bridge::CatalogEntry entry) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
    auto text = co_await bridge.catalog().read(entry);
    if (!text)
      co_return fail(std::move(text).error());
    if (!*text)
      log.error("etc resource '{}' not found, using default value", bridge::catalog_display_name(entry));
    co_return std::move(*text);
  };
  records::RuntimeInfo info;
  info.version = "-unknown-";
  QX_CO_TRY(auto version_text, co_await read(bridge::CatalogEntry::ServerVersion_yaml));
  if (version_text) {
    QX_CO_TRY(auto version, records::read_server_version(*version_text));
    info.version = std::move(version.version);
  }
  QX_CO_TRY(auto manifest_text, co_await read(bridge::CatalogEntry::ServerBuildManifest_yaml));
  if (manifest_text)
    info.build_manifest = std::move(*manifest_text);
  QX_CO_TRY(auto python_text, co_await read(bridge::CatalogEntry::ValidPythonVersions_yaml));
  if (python_text) {
    QX_CO_TRY(auto versions, records::read_python_versions(*python_text));
    info.python_versions = std::move(versions.versions);
  }
  co_return std::make_shared<access::RuntimeContext>(access::RuntimeContext{std::move(info)});
}

} // namespace qx::server
