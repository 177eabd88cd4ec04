/*
 * Answers a request for a single function together with its output tables, triggers, dependencies
 * and trigger workers. The handler finds the function at the request's time, checks the right to
 * view the project, and then reads the linked rows and the tables they name. All reads use the
 * same time, so the parts of the answer describe one moment. Two helpers outside the anonymous
 * namespace join dependencies with their tables and sort workers by type.
 */
#include "qx/functions/function_read.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/function_lookup.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace {

namespace asio = boost::asio;
using FunctionReadDb = queries::CatalogConnection;

// The function is looked up before the check: a caller without the right is told that a function
// which does not exist is not found.
asio::awaitable<Result<records::FunctionWithTables>> read_function(FunctionReadService::Ctx& ctx) {
  const records::FunctionParam& path = ctx.request.params;
  const objects::AtTime at(ctx.request.context.time);
  FunctionReadDb& db = *ctx.connection;
  QX_CO_TRY(auto row, co_await function_lookup::function_at(db, at, path.collection, path.function));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto function, records::function_from_row(row).build());
  objects::Builder<records::FunctionWithTables> answer = records::function_with_tables_from(function);

  // The function's tables, triggers, dependencies and trigger workers in one round trip, then the
  // tables its triggers and dependencies name in another.
  QX_CO_TRY(auto links, co_await queries::function_read_links(db, row.function_id, row.id, at));
  // These are references into links, which has to stay alive and unmoved until the last of them is
  // used.
  const std::vector<records::TableDBWithNames>& outputs = links.outputs;
  const std::vector<records::TriggerDBWithNames>& trigger_rows = links.triggers;
  const std::vector<records::DependencyDBWithNames>& dependency_rows = links.dependencies;

  std::vector<std::string> tables;
  tables.reserve(outputs.size());
  for (const records::TableDBWithNames& table : outputs)
    tables.push_back(table.name.str());
  answer.set(&records::FunctionWithTables::tables, std::move(tables));

  // Trigger and dependency rows hold table ids but the answer shows names, so the ids are
  // collected for one lookup. They go in as two lists, and the result is a pair in the same order:
  // first for the triggers, second for the dependencies.
  std::vector<objects::TableId> trigger_ids;
  trigger_ids.reserve(trigger_rows.size());
  for (const records::TriggerDBWithNames& trigger : trigger_rows)
    trigger_ids.push_back(trigger.trigger_by_table_id);
  std::vector<objects::TableId> dependency_ids;
  dependency_ids.reserve(dependency_rows.size());
  for (const records::DependencyDBWithNames& dependency : dependency_rows)
    dependency_ids.push_back(dependency.table_id);
  QX_CO_TRY(auto named, co_await queries::function_read_tables_by_ids(db, trigger_ids, dependency_ids, at));

  std::vector<std::string> triggers;
  triggers.reserve(named.first.size());
  for (const records::TableDBWithNames& table : named.first)
    triggers.push_back(objects::TableTrigger{table.collection, table.name}.to_string());
  answer.set(&records::FunctionWithTables::triggers, std::move(triggers));

  std::vector<std::string> dependencies;
  // Triggers need the table's collection and name alone, while a dependency's text also includes
  // the versions stored on its own row, hence the join.
  for (const objects::TableDependency& dependency : build_table_dependencies(dependency_rows, named.second))
    dependencies.push_back(dependency.to_string());
  answer.set(&records::FunctionWithTables::dependencies, std::move(dependencies));

  answer.set(&records::FunctionWithTables::workers, build_workers_by_type(links.workers));
  co_return answer.build();
}

} // namespace

// The result follows the order of the dependencies, not of the tables. Two dependencies on one
// table with different versions give two entries, and a dependency whose table is not among those
// passed is left out without an error.
std::vector<objects::TableDependency>
build_table_dependencies(const std::vector<records::DependencyDBWithNames>& dependencies,
                         const std::vector<records::TableDBWithNames>& tables) {
  // Holds pointers into tables, which outlives the map. If a table id occurs twice, the later row
  // is used.
  std::unordered_map<objects::TableId, const records::TableDBWithNames*> by_id;
  for (const records::TableDBWithNames& table : tables)
    by_id.insert_or_assign(table.table_id, &table);
  std::vector<objects::TableDependency> out;
  out.reserve(dependencies.size());
  for (const records::DependencyDBWithNames& dependency : dependencies) {
    auto found = by_id.find(dependency.table_id);
    if (found == by_id.end())
      continue;
    out.push_back(objects::TableDependency{found->second->collection, found->second->name, dependency.table_versions});
  }
  return out;
}

// Workers of other types are skipped, and of several workers with one type the last in the input
// wins. Cron worker 1, cron worker 2 and stage worker 3 give two entries: cron to 2 and stage to
// 3.
std::map<objects::WorkerTypeDto, objects::WorkerId>
build_workers_by_type(const std::vector<records::WorkerDBWithNames>& workers) {
  std::map<objects::WorkerTypeDto, objects::WorkerId> out;
  for (const records::WorkerDBWithNames& worker : workers) {
    if (worker.worker_type == objects::WorkerType::CronTrigger)
      out.insert_or_assign(objects::WorkerTypeDto::CronTrigger, worker.id);
    else if (worker.worker_type == objects::WorkerType::StageTrigger)
      out.insert_or_assign(objects::WorkerTypeDto::StageTrigger, worker.id);
  }
  return out;
}

FunctionReadService function_read_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac) {
  return FunctionReadService(std::move(pool), std::move(rbac), read_function);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::FunctionReadService);
