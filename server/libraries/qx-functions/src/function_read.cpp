#include "qx/functions/function_read.hpp"

#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/functions/function_lookup.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/conversions.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::functions {

namespace {

namespace asio = boost::asio;
using FunctionReadDb = database::DomainConnection<database::Apiserver>;

constexpr auto function_read_workers = queries::relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();

// The rows of the relation that the statement reads, in its order.
template <class R>
asio::awaitable<Result<std::vector<R>>> function_read_rows(FunctionReadDb& db, const queries::Relation<R>& relation,
                                                           const queries::SqlStatement& statement) {
  co_return co_await database::fetch_all_of<R>(db, relation.entity, statement);
}

// The tables of the ids as they stood at the time, unless deleted then; system tables included.
asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
function_read_tables_by_ids(FunctionReadDb& db, const std::vector<objects::TableId>& ids, const objects::AtTime& at) {
  if (ids.empty())
    co_return std::vector<records::TableDBWithNames>{};
  co_return co_await queries::historic_select_by_ids(db, queries::versioned::tables_with_names,
                                                     std::span<const objects::TableId>(ids), at,
                                                     queries::condition_sql(schema::tables_with_names_not_deleted()));
}

// The function version's enabled trigger workers, as they are now.
asio::awaitable<Result<std::vector<records::WorkerDBWithNames>>>
function_read_trigger_workers(FunctionReadDb& db, const objects::FunctionVersionId& version) {
  const queries::SqlStatement statement = queries::enabled_trigger_workers_of_version(version);
  co_return co_await function_read_rows(db, function_read_workers, statement);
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

  const queries::SqlStatement output_statement = queries::user_tables_of_function_at(row.function_id, at);
  QX_CO_TRY(auto outputs, co_await function_read_rows(db, queries::relations::tables_with_names, output_statement));
  std::vector<std::string> tables;
  tables.reserve(outputs.size());
  for (const records::TableDBWithNames& table : outputs)
    tables.push_back(table.name.str());
  answer.set(&records::FunctionWithTables::tables, std::move(tables));

  const queries::SqlStatement trigger_statement = queries::active_triggers_of_function_at(row.function_id, at);
  QX_CO_TRY(auto trigger_rows,
            co_await function_read_rows(db, queries::relations::triggers_with_names, trigger_statement));
  std::vector<objects::TableId> trigger_ids;
  trigger_ids.reserve(trigger_rows.size());
  for (const records::TriggerDBWithNames& trigger : trigger_rows)
    trigger_ids.push_back(trigger.trigger_by_table_id);
  QX_CO_TRY(auto trigger_tables, co_await function_read_tables_by_ids(db, trigger_ids, at));
  std::vector<std::string> triggers;
  triggers.reserve(trigger_tables.size());
  for (const records::TableDBWithNames& table : trigger_tables)
    triggers.push_back(objects::TableTrigger{table.collection, table.name}.to_string());
  answer.set(&records::FunctionWithTables::triggers, std::move(triggers));

  const queries::SqlStatement dependency_statement = queries::declared_dependencies_of_function_at(row.function_id, at);
  QX_CO_TRY(auto dependency_rows,
            co_await function_read_rows(db, queries::relations::dependencies_with_names, dependency_statement));
  std::vector<objects::TableId> dependency_ids;
  dependency_ids.reserve(dependency_rows.size());
  for (const records::DependencyDBWithNames& dependency : dependency_rows)
    dependency_ids.push_back(dependency.table_id);
  QX_CO_TRY(auto dependency_tables, co_await function_read_tables_by_ids(db, dependency_ids, at));
  std::vector<std::string> dependencies;
  for (const objects::TableDependency& dependency : build_table_dependencies(dependency_rows, dependency_tables))
    dependencies.push_back(dependency.to_string());
  answer.set(&records::FunctionWithTables::dependencies, std::move(dependencies));

  QX_CO_TRY(auto workers, co_await function_read_trigger_workers(db, row.id));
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

QX_SERVICE_ENVELOPE(, qx::functions::FunctionReadService);
