#include "qx/functions/function_read.hpp"

#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/functions/function_lookup.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/conversions.hpp"
#include "qx/schema/state_conditions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

namespace {

namespace asio = boost::asio;
using FunctionReadDb = database::DomainConnection<database::Apiserver>;

constexpr auto function_read_workers = queries::relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();

// The tables of each list of ids as they stood at the time, unless deleted then (system tables
// included): every chunk of both lists in one round trip, each list's chunks in order.
asio::awaitable<Result<std::pair<std::vector<records::TableDBWithNames>, std::vector<records::TableDBWithNames>>>>
function_read_tables_by_ids(FunctionReadDb& db, const std::vector<objects::TableId>& first,
                            const std::vector<objects::TableId>& second, const objects::AtTime& at) {
  const auto& tables = queries::versioned::tables_with_names;
  const queries::Sql not_deleted = queries::condition_sql(schema::tables_with_names_not_deleted());
  QX_CO_TRY(auto statements, queries::historic_select_by_ids_statements<records::TableDBWithNames, objects::TableId>(
                                 tables, std::span<const objects::TableId>(first), at, not_deleted));
  const std::size_t first_chunks = statements.size();
  QX_CO_TRY(auto more, queries::historic_select_by_ids_statements<records::TableDBWithNames, objects::TableId>(
                           tables, std::span<const objects::TableId>(second), at, not_deleted));
  statements.insert(statements.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  std::pair<std::vector<records::TableDBWithNames>, std::vector<records::TableDBWithNames>> out;
  if (statements.empty())
    co_return out;
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, std::span(&tables.history.entity, 1)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QX_CO_TRY(auto read, database::all_records_of<records::TableDBWithNames>(rows[i], tables.history.entity));
    auto& into = i < first_chunks ? out.first : out.second;
    into.insert(into.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  co_return out;
}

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
  const queries::SqlStatement statements[] = {queries::user_tables_of_function_at(row.function_id, at),
                                              queries::active_triggers_of_function_at(row.function_id, at),
                                              queries::declared_dependencies_of_function_at(row.function_id, at),
                                              queries::enabled_trigger_workers_of_version(row.id)};
  const std::string_view entities[] = {
      queries::relations::tables_with_names.entity, queries::relations::triggers_with_names.entity,
      queries::relations::dependencies_with_names.entity, function_read_workers.entity};
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, entities));
  QX_CO_TRY(auto outputs, database::all_records_of<records::TableDBWithNames>(rows[0], entities[0]));
  QX_CO_TRY(auto trigger_rows, database::all_records_of<records::TriggerDBWithNames>(rows[1], entities[1]));
  QX_CO_TRY(auto dependency_rows, database::all_records_of<records::DependencyDBWithNames>(rows[2], entities[2]));
  QX_CO_TRY(auto workers, database::all_records_of<records::WorkerDBWithNames>(rows[3], entities[3]));

  std::vector<std::string> tables;
  tables.reserve(outputs.size());
  for (const records::TableDBWithNames& table : outputs)
    tables.push_back(table.name.str());
  answer.set(&records::FunctionWithTables::tables, std::move(tables));

  std::vector<objects::TableId> trigger_ids;
  trigger_ids.reserve(trigger_rows.size());
  for (const records::TriggerDBWithNames& trigger : trigger_rows)
    trigger_ids.push_back(trigger.trigger_by_table_id);
  std::vector<objects::TableId> dependency_ids;
  dependency_ids.reserve(dependency_rows.size());
  for (const records::DependencyDBWithNames& dependency : dependency_rows)
    dependency_ids.push_back(dependency.table_id);
  QX_CO_TRY(auto named, co_await function_read_tables_by_ids(db, trigger_ids, dependency_ids, at));

  std::vector<std::string> triggers;
  triggers.reserve(named.first.size());
  for (const records::TableDBWithNames& table : named.first)
    triggers.push_back(objects::TableTrigger{table.collection, table.name}.to_string());
  answer.set(&records::FunctionWithTables::triggers, std::move(triggers));

  std::vector<std::string> dependencies;
  for (const objects::TableDependency& dependency : build_table_dependencies(dependency_rows, named.second))
    dependencies.push_back(dependency.to_string());
  answer.set(&records::FunctionWithTables::dependencies, std::move(dependencies));

  answer.set(&records::FunctionWithTables::workers, build_workers_by_type(workers));
  co_return answer.build();
}

} // namespace

std::vector<objects::TableDependency>
build_table_dependencies(const std::vector<records::DependencyDBWithNames>& dependencies,
                         const std::vector<records::TableDBWithNames>& tables) {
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
