#pragma once
// A local bridge for tests that need one without the start-up that finds its folders.

#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "qx/bridge/provider.hpp"

namespace qx::testing {

// The file-mode provider on the connections folder, with "etc" and "msg/planned" beside it (not
// created), and its file work on `blocking`.
inline bridge::BridgeProviderHandle make_file_bridge_provider(std::filesystem::path connections_folder,
                                                              boost::asio::thread_pool& blocking) {
  const std::filesystem::path base = connections_folder.parent_path();
  return std::make_shared<bridge::FileBridgeProvider>(
      bridge::FileBridgeFolders{base / "etc", std::move(connections_folder), base / "msg" / "planned"},
      blocking.get_executor());
}

} // namespace qx::testing
