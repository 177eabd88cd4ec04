#pragma once
// The bridge provider: the one shared object through which services reach the worker runtime. It is
// built once at start-up and shared by every service through its handle.

#include <filesystem>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "qx/bridge/connection_store.hpp"
#include "qx/bridge/file_connection_store.hpp"

namespace qx::bridge {

class BridgeProvider {
public:
  virtual ~BridgeProvider() = default;
  // The store of collection connections; valid while the provider lives.
  virtual ConnectionStore& connections() = 0;
};

// Cheap to copy, shared by every service; the provider lives as long as its last handle.
using BridgeProviderHandle = std::shared_ptr<BridgeProvider>;

// The provider of a local bridge, whose components work on folders.
class FileBridgeProvider final : public BridgeProvider {
public:
  FileBridgeProvider(std::filesystem::path connections_folder, asio::any_io_executor blocking);
  ConnectionStore& connections() override { return connections_; }

private:
  FileConnectionStore connections_;
};

// The connections folder: QX_URI_REPOSITORY joined with "connections" when that variable is set and
// not blank, otherwise `cwd` joined with "connections". Nothing is created.
std::filesystem::path connections_folder(const std::filesystem::path& cwd);

// The file-mode provider on the connections folder, with its file work on `blocking`.
BridgeProviderHandle make_file_bridge_provider(std::filesystem::path connections_folder, asio::thread_pool& blocking);

} // namespace qx::bridge
