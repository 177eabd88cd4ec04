#include "qx/bridge/catalog.hpp"

#include <array>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/blocking.hpp"
#include "qx/common/logging.hpp"
#include "whole_file.hpp"

namespace qx::bridge {

namespace {

struct CatalogNames {
  std::string_view file;
  std::string_view display;
  std::string_view debug;
};

constexpr std::array<CatalogNames, 5> catalog_names{{
    {"server-version.yaml", "Server Version", "ServerVersion_yaml"},
    {"allowed-python-versions.yaml", "Allowed Python Versions", "AllowedPythonVersions_yaml"},
    {"available-python-versions.yaml", "Available Python Versions", "AvailablePythonVersions_yaml"},
    {"valid-python-versions.yaml", "Valid Python Versions", "ValidPythonVersions_yaml"},
    {"server-build-manifest.yaml", "Server Build Manifest", "ServerBuildManifest_yaml"},
}};

spdlog::logger& catalog_log() {
  static spdlog::logger& logger = common::log_target("qx_bridge::etc::file_catalog");
  return logger;
}

std::string catalog_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::expected<std::optional<std::string>, EtcError> read_catalog_entry(const std::filesystem::path& folder,
                                                                       CatalogEntry entry) {
  const std::filesystem::path path = folder / catalog_file_name(entry);
  auto text = detail::read_whole_file(path);
  if (text && !*text) {
    catalog_log().warn("File {} not found as an etc resource location: {}", catalog_file_name(entry), path.string());
    return std::nullopt;
  }
  if (!text)
    return std::unexpected(EtcError{EtcError::Kind::ReadError, path, entry, catalog_errno_text(text.error())});
  return std::move(**text);
}

} // namespace

std::string_view catalog_file_name(CatalogEntry entry) { return catalog_names[static_cast<std::size_t>(entry)].file; }
std::string_view catalog_display_name(CatalogEntry entry) {
  return catalog_names[static_cast<std::size_t>(entry)].display;
}
std::string_view catalog_debug_name(CatalogEntry entry) { return catalog_names[static_cast<std::size_t>(entry)].debug; }

std::string EtcError::message() const {
  switch (kind) {
  case Kind::EtcStoreLocationCreationError:
    return fmt::format("Error creating the server catalog instance '{}': {}", location.string(), cause);
  case Kind::NotFoundError: return fmt::format("Error reading a server catalog file '{}'", location.string());
  case Kind::ReadError: return fmt::format("Error reading a server catalog file '{}': {}", location.string(), cause);
  case Kind::SerializationError:
    return fmt::format("Error serializing a server catalog content '{}': {}", catalog_display_name(content), cause);
  }
  return {};
}

std::string EtcError::debug() const {
  switch (kind) {
  case Kind::EtcStoreLocationCreationError:
    return fmt::format("EtcStoreLocationCreationError {{ location: {:?}, cause: {:?} }}", location.string(), cause);
  case Kind::NotFoundError: return fmt::format("NotFoundError {{ location: {:?} }}", location.string());
  case Kind::ReadError: return fmt::format("ReadError {{ location: {:?}, cause: {:?} }}", location.string(), cause);
  case Kind::SerializationError:
    return fmt::format("SerializationError {{ content: {}, cause: {:?} }}", catalog_debug_name(content), cause);
  }
  return {};
}

asio::awaitable<std::expected<std::optional<std::string>, EtcError>> EtcFolderCatalog::read(const CatalogEntry& entry) {
  using Outcome = std::expected<std::optional<std::string>, EtcError>;
  const CatalogEntry wanted = entry;
  const std::filesystem::path folder = folder_;
  try {
    auto work = [folder, wanted]() -> Outcome { return read_catalog_entry(folder, wanted); };
    auto job = common::run_blocking(blocking_, std::move(work));
    co_return co_await std::move(job);
  } catch (const boost::system::system_error& given_up) {
    if (given_up.code() == asio::error::operation_aborted)
      throw; // the caller was cancelled: it unwinds
  } catch (const std::exception&) {
  }
  co_return std::unexpected(
      EtcError{EtcError::Kind::ReadError, folder / catalog_file_name(wanted), wanted, "background task failed"});
}

} // namespace qx::bridge
