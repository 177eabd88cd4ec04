#pragma once
// What a registration and an update do alike once the new version's row is built: store it, then
// write what it declares beside it, and answer with the version as stored.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/functions/topology_layers.hpp"
#include "qx/functions/worker_layer.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/tower/post_commit.hpp"

namespace qx::bridge {
class BridgeProvider;
}

namespace qx::functions {

// Where the version is written: the request's transaction and what its service was given.
struct VersionWriteScope {
  TopologyDb& db;
  records::ReqCtx& req_ctx;
  tower::PostCommitActions& post_commit;
  const bridge::BridgeProvider& runtime;
  std::shared_ptr<SchedulerNotify> notify;
  const objects::ProjectId& project_id;
};

template <class Ctx> VersionWriteScope version_write_scope(Ctx& ctx) {
  return VersionWriteScope{*ctx.connection,
                           ctx.req_ctx,
                           ctx.post_commit,
                           ctx.template provided<bridge::BridgeProvider>(),
                           ctx.template provided_handle<SchedulerNotify>(),
                           ctx.project_id};
}

// What the request declares beside the function's own row.
struct DeclaredTopology {
  const std::optional<std::vector<objects::TableNameDto>>& tables;
  const std::optional<std::map<objects::TableNameDto, objects::TableType>>& table_types;
  const std::optional<std::vector<objects::TableDependencyDto>>& dependencies;
  const std::optional<std::vector<objects::TableTriggerDto>>& triggers;
  const RequestedWorkers& workers;
  TableOptions options;
};

// Checks the version's connection kind, inserts its row, marks its bundle registered, checks and
// writes its tables, dependencies, triggers and workers, and reads the answer back; the scheduler is
// woken once committed. With a previous version (an update), that version's tables, dependencies and
// triggers as they stood at the request's time are what the new ones continue from; without one (a
// registration) there are none.
asio::awaitable<Result<records::Function>>
store_function_version(const VersionWriteScope& scope, const records::ActiveCollectionDB& collection,
                       const records::RequestContext& context, const records::FunctionDB& stored,
                       const std::optional<objects::FunctionVersionId>& previous, const DeclaredTopology& declared);

} // namespace qx::functions
