#include "qx/queries/daos/worker_input.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

constexpr std::string_view runs_entity = "Physical Function Run";
constexpr std::string_view collections_entity = "Collection";

constexpr auto with_names_relation =
    relation<records::PhysicalTableDataVersionDBWithNames, objects::PhysicalTableDataVersionWithNamesColumns>();

// The id and name of a collection of collections_resolved.
struct InputCollectionRow {
  objects::CollectionId id;
  objects::CollectionName name;
};
QX_RECORD(InputCollectionRow, (id, name))

// The data versions with names that the statement of each chunk of keys reads. Each row is found by
// its key, then its function, attempt, collection and user by theirs; planned for the values, the
// joins to the functions and attempts looked cheaper as scans of the whole tables while they held some
// thousands of rows (a tick's read of 50 attempts' versions, 8,000 functions in the catalog: 5 ms of
// work and 3 ms of planning, against 0.8 ms by the indexes on a plan kept once).
template <class K>
asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithNames>>>
data_versions_by(CatalogConnection& db, SqlStatement (*statement_of)(std::span<const K>), const std::vector<K>& keys) {
  warn_chunked_query(with_names_relation.entity, keys.size());
  std::vector<records::PhysicalTableDataVersionDBWithNames> out;
  for (std::span<const K> chunk : chunks_of(std::span<const K>(keys))) {
    const SqlStatement statement = statement_of(chunk);
    QX_CO_TRY(auto rows, co_await database::on_generic_plan_by_index(
                             db, database::fetch_all_of<records::PhysicalTableDataVersionDBWithNames>(
                                     db, with_names_relation.entity, statement)));
    for (auto& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

// The dependencies read, by position, and the tables and collections they name, in their order.
struct DependenciesRead {
  std::vector<objects::TableId> table_ids;
  std::vector<objects::CollectionId> collection_ids;
};
DependenciesRead index_dependencies(std::vector<records::DependencyDB> deps, FallbackIndexes& indexes) {
  DependenciesRead out;
  for (records::DependencyDB& dep : deps) {
    out.table_ids.push_back(dep.table_id);
    out.collection_ids.push_back(dep.table_collection_id);
    indexes.dependencies.emplace(dep.dep_pos.value(), std::move(dep));
  }
  return out;
}

} // namespace

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunToExecute>>>
load_runs_to_execute(CatalogConnection& db, const std::vector<objects::PhysicalFunctionRunId>& ids) {
  if (ids.empty())
    co_return std::vector<records::PhysicalFunctionRunToExecute>{};
  const SqlStatement statement = attempts_to_execute(ids);
  // Each attempt's function, collection, execution and the rest are found by their keys. Planned for
  // the values, the join to the functions looked cheaper as a scan of them all while they were some
  // thousands (a tick's 50 attempts, 3,000 functions: 4 ms of planning and 2.4 ms of work, against
  // 0.8 ms by the indexes on a plan kept once).
  co_return co_await database::on_generic_plan_by_index(
      db, database::fetch_all_of<records::PhysicalFunctionRunToExecute>(db, runs_entity, statement));
}

asio::awaitable<Result<std::vector<records::FunctionDBWithBundlePath>>>
load_function_versions_with_bundle_path(CatalogConnection& db, std::span<const objects::FunctionVersionId> ids) {
  constexpr std::string_view entity = "Function";
  warn_chunked_query(entity, ids.size());
  std::vector<records::FunctionDBWithBundlePath> out;
  for (std::span<const objects::FunctionVersionId> chunk : chunks_of(ids)) {
    const SqlStatement statement = function_versions_with_bundle_path(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<records::FunctionDBWithBundlePath>(db, entity, statement));
    for (auto& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<records::PhysicalFunctionRunDB>>
read_physical_function_run(CatalogConnection& db, const objects::PhysicalFunctionRunId& id) {
  const SqlStatement statement = attempt_by_id(id);
  co_return co_await fetch_one_of(db, relations::physical_function_runs, statement);
}

asio::awaitable<Result<void>> update_worker_message_status(CatalogConnection& db, const objects::WorkerId& worker,
                                                           objects::WorkerMessageStatus status) {
  QX_CO_TRY(auto statement, set_worker_message_status(worker, status));
  QX_CO_CHECK(co_await database::execute_of(db, "Update Worker Message Status", statement));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithNames>>>
written_data_versions(CatalogConnection& db, const std::vector<objects::PhysicalFunctionRunId>& attempts) {
  co_return co_await data_versions_by(db, data_versions_of_attempts, attempts);
}

asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithNames>>>
data_versions_with_names(CatalogConnection& db, const std::vector<objects::PhysicalTableDataVersionId>& ids) {
  co_return co_await data_versions_by(db, data_versions_of_ids, ids);
}

asio::awaitable<Result<std::vector<records::LogicalFunctionRunInputDB>>>
run_inputs_of(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> runs) {
  const auto& inputs = relations::logical_function_run_inputs;
  // Named before the await: g++ 12 may destroy a temporary in an awaited call twice.
  const Select prepared = run_inputs_newest_first();
  co_return co_await chunked_select(db, inputs, prepared, runs);
}

asio::awaitable<Result<std::map<objects::PhysicalFunctionRunId, FallbackIndexes>>>
fallbacks_of(CatalogConnection& db, std::span<const records::PhysicalFunctionRunToExecute* const> runs) {
  std::map<objects::PhysicalFunctionRunId, FallbackIndexes> out;
  if (runs.empty())
    co_return out;
  const auto& dependencies = relations::dependencies;
  const Relation<records::TableDB>& tables = relations::tables;

  std::vector<SqlStatement> statements;
  for (const records::PhysicalFunctionRunToExecute* run : runs)
    statements.push_back(active_dependencies_of_function_at(run->function_id, run->defined_on));
  QX_CO_TRY(auto dependency_rows, co_await database::rows_of_batch(db, statements, std::span(&dependencies.entity, 1)));

  // Per run, how many table statements follow in the second trip, and the collections it names: their
  // names (current, the same for every run) are read once for all the runs, after the tables.
  std::vector<std::size_t> table_counts;
  std::vector<std::vector<objects::CollectionId>> run_collections;
  std::set<objects::CollectionId> named;
  statements.clear();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    QX_CO_TRY(auto deps, database::all_records_of<records::DependencyDB>(dependency_rows[i], dependencies.entity));
    FallbackIndexes& indexes = out[runs[i]->id];
    auto [table_ids, collection_ids] = index_dependencies(std::move(deps), indexes);
    std::size_t table_statements = 0;
    if (!table_ids.empty()) {
      warn_chunked_query(tables.entity, table_ids.size());
      for (std::span<const objects::TableId> chunk : chunks_of(std::span<const objects::TableId>(table_ids))) {
        statements.push_back(tables_in_force_at(chunk, runs[i]->defined_on));
        ++table_statements;
      }
    }
    table_counts.push_back(table_statements);
    warn_chunked_query(collections_entity, collection_ids.size()); // as the run's own read warns
    named.insert(collection_ids.begin(), collection_ids.end());
    run_collections.push_back(std::move(collection_ids));
  }
  const std::vector<objects::CollectionId> all_named(named.begin(), named.end());
  const std::size_t first_collection_statement = statements.size();
  for (std::span<const objects::CollectionId> chunk : chunks_of(std::span<const objects::CollectionId>(all_named)))
    statements.push_back(collection_names_of(chunk));
  if (statements.empty())
    co_return out;
  QX_CO_TRY(auto rest, co_await database::rows_of_batch(db, statements, std::span(&tables.entity, 1)));
  std::size_t next = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    FallbackIndexes& indexes = out[runs[i]->id];
    for (std::size_t t = 0; t < table_counts[i]; ++t) {
      QX_CO_TRY(auto rows, database::all_records_of<records::TableDB>(rest[next++], tables.entity));
      for (records::TableDB& table : rows)
        indexes.tables.emplace(table.table_id, std::move(table));
    }
  }
  std::map<objects::CollectionId, objects::CollectionName> names;
  for (std::size_t c = first_collection_statement; c < rest.size(); ++c) {
    QX_CO_TRY(auto rows, database::all_records_of<InputCollectionRow>(rest[c], collections_entity));
    for (InputCollectionRow& row : rows)
      names.emplace(row.id, std::move(row.name));
  }
  for (std::size_t i = 0; i < runs.size(); ++i)
    for (const objects::CollectionId& id : run_collections[i])
      if (auto found = names.find(id); found != names.end())
        out[runs[i]->id].collections.emplace(id, found->second);
  co_return out;
}

asio::awaitable<Result<FallbackIndexes>> fallback_of(CatalogConnection& db,
                                                     const records::PhysicalFunctionRunToExecute& run) {
  FallbackIndexes out;
  const SqlStatement statement = active_dependencies_of_function_at(run.function_id, run.defined_on);
  QX_CO_TRY(auto deps, co_await fetch_all_of(db, relations::dependencies, statement));

  const auto [table_ids, collection_ids] = index_dependencies(std::move(deps), out);
  if (!table_ids.empty()) {
    const Relation<records::TableDB>& tables = relations::tables;
    warn_chunked_query(tables.entity, table_ids.size());
    for (std::span<const objects::TableId> chunk : chunks_of(std::span<const objects::TableId>(table_ids))) {
      const SqlStatement chunk_statement = tables_in_force_at(chunk, run.defined_on);
      QX_CO_TRY(auto rows, co_await fetch_all_of(db, tables, chunk_statement));
      for (records::TableDB& table : rows)
        out.tables.emplace(table.table_id, std::move(table));
    }
  }
  warn_chunked_query(collections_entity, collection_ids.size());
  for (std::span<const objects::CollectionId> chunk :
       chunks_of(std::span<const objects::CollectionId>(collection_ids))) {
    const SqlStatement chunk_statement = collection_names_of(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<InputCollectionRow>(db, collections_entity, chunk_statement));
    for (InputCollectionRow& row : rows)
      out.collections.emplace(row.id, std::move(row.name));
  }
  co_return out;
}

} // namespace qx::queries
