/*
 * Stores a new function version and what hangs on it, as one fixed sequence over a single
 * connection. The version row goes in first, then the previous version's rows are read and passed,
 * beside the declared ones, to the checks and layers. The first step that fails ends the sequence
 * with its error, and the scheduler wake-up is queued only once the others have succeeded.
 */
#include "qx/functions/version_topology.hpp"

#include <utility>

#include "qx/bridge/provider.hpp"
#include "qx/functions/connection_kind.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/conversions.hpp"

namespace qx::functions {

namespace {

// The previous version's rows that the new ones continue from; none without a previous version.
struct PreviousTopology {
  std::vector<records::TableDB> tables;
  std::vector<records::DependencyDB> dependencies;
  std::vector<records::TriggerDBWithNames> triggers;
};

asio::awaitable<Result<PreviousTopology>> previous_topology(TopologyDb& db, const records::FunctionDB& stored,
                                                            const objects::AtTime& at, bool has_previous) {
  PreviousTopology previous;
  // A first version gets three empty lists, so the later steps need no case of their own for it.
  if (!has_previous)
    co_return previous;
  QX_CO_TRY(previous.tables, co_await queries::tables_of_function(db, stored.function_id, at));
  QX_CO_TRY(previous.dependencies, co_await queries::dependencies_of_function(db, stored.function_id, at));
  QX_CO_TRY(previous.triggers, co_await queries::triggers_of_function(db, stored.function_id, at));
  co_return previous;
}

} // namespace

asio::awaitable<Result<records::Function>>
store_function_version(const VersionWriteScope& scope, const records::ActiveCollectionDB& collection,
                       const records::RequestContext& context, const records::FunctionDB& stored,
                       const std::optional<objects::FunctionVersionId>& previous, const DeclaredTopology& declared) {
  TopologyDb& db = scope.db;
  // One moment serves the reads of previous rows and the layers, so they agree on what was
  // current.
  const objects::AtTime at(context.time);
  QX_CO_CHECK(co_await check_connection_kind(db, scope.runtime.versions_name_connection_kind(), stored, collection));
  QX_CO_CHECK(co_await queries::insert_function_version(db, stored));
  QX_CO_CHECK(co_await queries::mark_bundle_registered(db, stored.bundle_id, stored.collection_id));

  const TopologyScope topology{stored, context, collection.name, at};
  // The rows are found by function_id and time; the previous version's id only decides whether to
  // look.
  QX_CO_TRY(auto before, co_await previous_topology(db, stored, at, previous.has_value()));
  QX_CO_CHECK(co_await check_output_table_names(db, topology, before.tables, declared.tables));
  QX_CO_CHECK(check_private_dependencies(collection.name, declared.dependencies));
  QX_CO_CHECK(check_private_triggers(collection.name, declared.triggers));
  QX_CO_CHECK(co_await tables_layer(db, scope.req_ctx, topology, before.tables, declared.tables, declared.table_types,
                                    declared.options));
  QX_CO_CHECK(co_await dependencies_layer(db, topology, before.dependencies, declared.dependencies));
  QX_CO_CHECK(co_await triggers_layer(db, topology, before.triggers, declared.tables, declared.triggers,
                                      declared.dependencies));
  // Stops the previous version's scheduled, requested or running workers before adding new ones.
  // With declared.workers unset, the previous workers other than function runners are carried
  // over; set but empty, the new version gets none.
  QX_CO_TRY(auto version, co_await worker_layer(db, previous, stored, scope.project_id, declared.workers));

  QX_CO_TRY(auto named, co_await queries::function_version_with_names(db, version));
  QX_CO_TRY(auto answer, records::function_from_row(named).build());
  wake_scheduler_naming_no_run_after_commit(scope.post_commit, scope.notify);
  co_return std::move(answer);
}

} // namespace qx::functions
