#pragma once
// The bridge provider: the one shared object through which services reach the worker runtime. It is
// built once at start-up and shared by every service through its handle.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "qx/bridge/catalog.hpp"
#include "qx/bridge/connection_store.hpp"
#include "qx/bridge/file_connection_store.hpp"
#include "qx/bridge/queue.hpp"
#include "qx/bridge/workloads.hpp"
#include "qx/bridge/workspace.hpp"

namespace qx::bridge {

// The observer of running workloads; only a cluster runtime has one.
class WorkloadObserver {
public:
  virtual ~WorkloadObserver() = default;
  // Every workload the runtime holds for this instance; a failure reports nothing.
  virtual asio::awaitable<Result<std::vector<ObservedWorkload>>> observe() = 0;
  // Removes the objects of the workload; a missing object counts as removed.
  virtual asio::awaitable<Result<void>> remove(WorkloadRef workload) = 0;
};

// Every accessor is cheap and never fails: it lends a component the provider owns, valid while the
// caller holds the handle.
class BridgeProvider {
public:
  virtual ~BridgeProvider() = default;
  // The workers take the supervisor's messages, each with its own callback and the inputs the run
  // reads; a cluster's workers are given the orchestrator's requests and read their inputs themselves.
  virtual bool takes_supervisor_messages() const = 0;
  // A stop ends a worker at once (the runtime removes its workload), rather than asking it to stop
  // and waiting for its report.
  virtual bool stops_workers_at_once() const = 0;
  // A function version names the kind of connection its workers are given, which must be the kind of
  // its collection's connection.
  virtual bool versions_name_connection_kind() const = 0;
  virtual ServerCatalog& catalog() = 0;
  virtual WorkerWorkspace& workspace() = 0;
  virtual ConnectionStore& connections() = 0;
  virtual MessageQueue& messaging() = 0;
  // None outside a cluster.
  virtual WorkloadObserver* observer() = 0;
};

// Cheap to copy, shared by every service; the provider lives as long as its last handle.
using BridgeProviderHandle = std::shared_ptr<BridgeProvider>;

// The folders of a local bridge.
struct FileBridgeFolders {
  std::filesystem::path etc;
  std::filesystem::path connections;
  // The message folder's "planned" subfolder.
  std::filesystem::path planned;
};

// The provider of a local bridge, whose components work on folders.
class FileBridgeProvider final : public BridgeProvider {
public:
  FileBridgeProvider(FileBridgeFolders folders, asio::any_io_executor blocking);
  bool takes_supervisor_messages() const override { return true; }
  bool stops_workers_at_once() const override { return false; }
  bool versions_name_connection_kind() const override { return false; }
  EtcFolderCatalog& catalog() override { return catalog_; }
  FileWorkerWorkspace& workspace() override { return workspace_; }
  FileConnectionStore& connections() override { return connections_; }
  SupervisorFileQueue& messaging() override { return queue_; }
  WorkloadObserver* observer() override { return nullptr; }

private:
  EtcFolderCatalog catalog_;
  FileConnectionStore connections_;
  SupervisorFileQueue queue_;
  FileWorkerWorkspace workspace_;
};

// The connections folder: QX_URI_REPOSITORY joined with "connections" when that variable is set and
// not blank, otherwise `cwd` joined with "connections". Nothing is created.
std::filesystem::path connections_folder(const std::filesystem::path& cwd);

// The program's arguments after its name, as the kernel recorded them.
std::vector<std::string> process_arguments();

// The local bridge as start-up creates it, in this order: the etc folder (field `etc` of the "inf"
// descriptor in `cwd`, else the argument after "--etc", else cwd/etc; created), the connections folder
// (not created), the message folder (field `queue` of inf, else the argument after "--msg", else
// cwd/msg; created) and its "planned" subfolder (created). The queue folders are owner-only when
// made here. Fails with EtcError 0 or QueueError 0 or 1.
struct CreatedFileBridge {
  BridgeProviderHandle handle;
  FileBridgeFolders folders;
};
Result<CreatedFileBridge> create_file_bridge_provider(const std::filesystem::path& cwd,
                                                      std::span<const std::string> arguments,
                                                      asio::any_io_executor blocking);

} // namespace qx::bridge
