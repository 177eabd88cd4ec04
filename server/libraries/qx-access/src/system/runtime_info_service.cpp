#include "qx/access/runtime_info_service.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/records/server_catalog.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

using records::RuntimeInfo;

// A server catalog entry as this service reads it: its file in the etc folder and its display name.
struct Entry {
  std::string_view file;
  std::string_view name;
};
constexpr Entry server_version{"server-version.yaml", "Server Version"};
constexpr Entry build_manifest{"server-build-manifest.yaml", "Server Build Manifest"};
constexpr Entry valid_python_versions{"valid-python-versions.yaml", "Valid Python Versions"};

constexpr std::string_view default_version = "-unknown-";

spdlog::logger& log() {
  static spdlog::logger& logger = common::log_target("qx_services::execution::services::runtime_info");
  return logger;
}

void log_default(const Entry& entry) { log().error("etc resource '{}' not found, using default value", entry.name); }

RuntimeInfoError read_error(const Entry& entry, std::string cause) {
  return RuntimeInfoError{std::string(entry.name), std::move(cause)};
}

// The file's bytes as stored; none when the file, or the folder, does not exist.
Result<std::optional<std::string>> read_entry(const std::filesystem::path& etc_folder, const Entry& entry) {
  const std::filesystem::path path = etc_folder / entry.file;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (errno == ENOENT)
      return std::optional<std::string>();
    return fail(read_error(entry, std::strerror(errno)));
  }
  std::string bytes;
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed)
    return fail(read_error(entry, std::strerror(error)));
  return std::optional<std::string>(std::move(bytes));
}

asio::awaitable<Result<RuntimeInfo>> read_runtime_info(RuntimeInfoService::Ctx& ctx) {
  co_return ctx.provided<RuntimeContext>().info;
}

} // namespace

std::string RuntimeInfoError::message() const {
  return fmt::format("Failed to Deserialize runtime info {}, error: {}", what, cause);
}
std::string RuntimeInfoError::debug() const { return fmt::format("ReadError({:?}, {:?})", what, cause); }

Result<std::shared_ptr<RuntimeContext>> load_runtime_context(const std::filesystem::path& etc_folder) {
  RuntimeInfo info;

  auto version_text = QX_TRY(read_entry(etc_folder, server_version));
  if (version_text) {
    auto version = records::read_server_version(*version_text);
    if (!version)
      return fail(read_error(server_version, version.error().message()));
    info.version = std::move(version->version);
  } else {
    log_default(server_version);
    info.version = default_version;
  }

  auto manifest_text = QX_TRY(read_entry(etc_folder, build_manifest));
  if (manifest_text) {
    if (!common::is_valid_utf8(*manifest_text))
      return fail(read_error(build_manifest, "stream did not contain valid UTF-8"));
    info.build_manifest = std::move(*manifest_text);
  } else {
    log_default(build_manifest);
  }

  auto python_text = QX_TRY(read_entry(etc_folder, valid_python_versions));
  if (python_text) {
    auto versions = records::read_python_versions(*python_text);
    if (!versions)
      return fail(read_error(valid_python_versions, versions.error().message()));
    info.python_versions = std::move(versions->versions);
  } else {
    log_default(valid_python_versions);
  }

  return std::make_shared<RuntimeContext>(RuntimeContext{std::move(info)});
}

RuntimeInfoService runtime_info_service(std::shared_ptr<RuntimeContext> runtime) {
  return RuntimeInfoService(std::move(runtime), read_runtime_info);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RuntimeInfoService);
