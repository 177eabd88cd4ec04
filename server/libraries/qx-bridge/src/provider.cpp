#include "qx/bridge/provider.hpp"

#include <cstdlib>
#include <string_view>

namespace qx::bridge {

FileBridgeProvider::FileBridgeProvider(std::filesystem::path connections_folder, asio::any_io_executor blocking)
    : connections_(std::move(connections_folder), std::move(blocking)) {}

std::filesystem::path connections_folder(const std::filesystem::path& cwd) {
  if (const char* repository = std::getenv("QX_URI_REPOSITORY")) {
    const std::string_view value(repository);
    // Taken whole, blanks included, unless it is nothing but blanks.
    if (value.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos)
      return std::filesystem::path(value) / "connections";
  }
  return cwd / "connections";
}

BridgeProviderHandle make_file_bridge_provider(std::filesystem::path connections_folder, asio::thread_pool& blocking) {
  return std::make_shared<FileBridgeProvider>(std::move(connections_folder), blocking.get_executor());
}

} // namespace qx::bridge
