/*
 * Loads the server version, the build manifest and the valid Python versions from the catalog into
 * a shared RuntimeContext, and serves that context's info on request. load_runtime_context does
 * the reading, and the service answers from the finished context without going back to the
 * catalog. An absent entry is logged and leaves a default, while a failed read or malformed
 * content fails the load.
 */
#include "qx/access/runtime_info_service.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/bridge/catalog.hpp"
#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/records/server_catalog.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

using bridge::CatalogEntry;
using records::RuntimeInfo;

// Stands in for the version when the catalog has no version entry.
constexpr std::string_view default_version = "-unknown-";

spdlog::logger& log() {
  // A function-local static, so the log target is looked up on the first call and reused after
  // that.
  static spdlog::logger& logger = common::log_target("qx_services::execution::services::runtime_info");
  return logger;
}

RuntimeInfoError read_error(CatalogEntry entry, std::string cause) {
  return RuntimeInfoError{std::string(bridge::catalog_display_name(entry)), std::move(cause)};
}

// The entry's bytes; none, after the error event, when the catalog does not have it.
asio::awaitable<Result<std::optional<std::string>>> read_entry(bridge::ServerCatalog& catalog, CatalogEntry entry) {
  // There are two layers here: a failed read is an error and is passed on, while an empty optional
  // means the entry is absent, which is logged but lets loading continue.
  auto bytes = co_await catalog.read(entry);
  if (!bytes)
    co_return fail(std::move(bytes).error());
  if (!*bytes)
    log().error("etc resource '{}' not found, using default value", bridge::catalog_display_name(entry));
  co_return std::move(*bytes);
}

asio::awaitable<Result<RuntimeInfo>> read_runtime_info(RuntimeInfoService::Ctx& ctx) {
  co_return ctx.provided<RuntimeContext>().info;
}

} // namespace

std::string RuntimeInfoError::message() const {
  return fmt::format("Failed to Deserialize runtime info {}, error: {}", what, cause);
}
std::string RuntimeInfoError::debug() const { return fmt::format("ReadError({:?}, {:?})", what, cause); }

asio::awaitable<Result<std::shared_ptr<RuntimeContext>>> load_runtime_context(bridge::ServerCatalog& catalog) {
  RuntimeInfo info;

  QX_CO_TRY(auto version_text, co_await read_entry(catalog, CatalogEntry::ServerVersion_yaml));
  if (version_text) {
    auto version = records::read_server_version(*version_text);
    // Content that is present but does not parse stops the load; the default version is used just
    // for an absent entry.
    if (!version)
      co_return fail(read_error(CatalogEntry::ServerVersion_yaml, version.error().message()));
    info.version = std::move(version->version);
  } else {
    info.version = default_version;
  }

  QX_CO_TRY(auto manifest_text, co_await read_entry(catalog, CatalogEntry::ServerBuildManifest_yaml));
  if (manifest_text) {
    // The manifest is handed on as text without being parsed, so its encoding is the one thing
    // checked. When it is absent, the field keeps its initial value.
    if (!common::is_valid_utf8(*manifest_text))
      co_return fail(read_error(CatalogEntry::ServerBuildManifest_yaml, "stream did not contain valid UTF-8"));
    info.build_manifest = std::move(*manifest_text);
  }

  QX_CO_TRY(auto python_text, co_await read_entry(catalog, CatalogEntry::ValidPythonVersions_yaml));
  if (python_text) {
    auto versions = records::read_python_versions(*python_text);
    if (!versions)
      co_return fail(read_error(CatalogEntry::ValidPythonVersions_yaml, versions.error().message()));
    info.python_versions = std::move(versions->versions);
  }

  co_return std::make_shared<RuntimeContext>(RuntimeContext{std::move(info)});
}

RuntimeInfoService runtime_info_service(std::shared_ptr<RuntimeContext> runtime) {
  return RuntimeInfoService(std::move(runtime), read_runtime_info);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RuntimeInfoService);
