// The input tables of worker requests: loaded once per batch of attempts, resolved per attempt.

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/error.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/versions.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/runs/worker_input/inputs.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/schema/row_decoders.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tables/data_location.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

constexpr auto with_names_relation = queries::relation<records::PhysicalTableDataVersionDBWithNames,
                                                       objects::PhysicalTableDataVersionWithNamesColumns>();

// The id and name of a collection of collections_resolved.
struct InputCollectionRow {
  objects::CollectionId id;
  objects::CollectionName name;
};
QX_RECORD(InputCollectionRow, (id, name))

// The data versions with names that the statement of each chunk of keys reads.
template <class K>
asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithNames>>>
data_versions_by(tower::ApiConnection& db, queries::SqlStatement (*statement_of)(std::span<const K>),
                 const std::vector<K>& keys) {
  queries::warn_chunked_query(with_names_relation.entity, keys.size());
  std::vector<records::PhysicalTableDataVersionDBWithNames> out;
  for (std::span<const K> chunk : queries::chunks_of(std::span<const K>(keys))) {
    const queries::SqlStatement statement = statement_of(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<records::PhysicalTableDataVersionDBWithNames>(
                             db, with_names_relation.entity, statement));
    for (auto& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

// What one build loads on its first fallback: the function's active dependencies, their tables and
// collections, as of the version's definition time.
struct FallbackIndexes {
  std::map<std::int32_t, records::DependencyDB> dependencies;
  std::map<objects::TableId, records::TableDB> tables;
  std::map<objects::CollectionId, InputCollectionRow> collections;
};

asio::awaitable<Result<FallbackIndexes>> load_fallback(tower::ApiConnection& db,
                                                       const records::PhysicalFunctionRunToExecute& run) {
  FallbackIndexes out;
  const queries::SqlStatement statement = queries::active_dependencies_of_function_at(run.function_id, run.defined_on);
  QX_CO_TRY(auto deps, co_await queries::fetch_all_of(db, queries::relations::dependencies, statement));

  std::vector<objects::TableId> table_ids;
  std::vector<objects::CollectionId> collection_ids;
  for (records::DependencyDB& dep : deps) {
    table_ids.push_back(dep.table_id);
    collection_ids.push_back(dep.table_collection_id);
    out.dependencies.emplace(dep.dep_pos.value(), std::move(dep));
  }
  if (!table_ids.empty()) {
    const queries::Relation<records::TableDB>& tables = queries::relations::tables;
    queries::warn_chunked_query(tables.entity, table_ids.size());
    for (std::span<const objects::TableId> chunk : queries::chunks_of(std::span<const objects::TableId>(table_ids))) {
      const queries::SqlStatement chunk_statement = queries::tables_in_force_at(chunk, run.defined_on);
      QX_CO_TRY(auto rows, co_await queries::fetch_all_of(db, tables, chunk_statement));
      for (records::TableDB& table : rows)
        out.tables.emplace(table.table_id, std::move(table));
    }
  }
  constexpr std::string_view collections_entity = "Collection";
  queries::warn_chunked_query(collections_entity, collection_ids.size());
  for (std::span<const objects::CollectionId> chunk :
       queries::chunks_of(std::span<const objects::CollectionId>(collection_ids))) {
    const queries::SqlStatement chunk_statement = queries::collection_names_of(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<InputCollectionRow>(db, collections_entity, chunk_statement));
    for (InputCollectionRow& row : rows)
      out.collections.emplace(row.id, std::move(row));
  }
  co_return out;
}

QxError fallback_failure(InlineCode site, std::string message) {
  return QxError(InlineError::at(ApiError::InternalError, std::move(message), site));
}

Result<storage::SPath> data_version_path(const records::PhysicalTableDataVersionDBWithNames& row) {
  return QX_TRY(storage::V1LocationBuilder({.base_path = row.base_path.str(),
                                            .collection = row.collection_id,
                                            .d_element = std::string(row.id.text()),
                                            .table = row.table_id,
                                            .table_version = row.table_version_id})
                    .build(std::nullopt));
}

} // namespace

asio::awaitable<Result<LoadedRunInputs>>
load_worker_inputs(tower::ApiConnection& db, const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                   const objects::AtTime& at) {
  LoadedRunInputs out;
  if (runs.empty())
    co_return out;
  // 1. The logical run of each attempt's execution and function (the earliest triggered), read by
  // those keys: all the runs of the executions would grow with the execution, once per tick.
  std::vector<objects::PhysicalFunctionRunId> attempt_ids;
  for (const auto& run : runs)
    attempt_ids.push_back(run.id);
  QX_CO_TRY(auto logical, co_await runs_of_attempts(db, attempt_ids));
  out.logical_runs = std::move(logical);

  // 2.-3. The runs' logical runs and the data versions each attempt writes.
  std::vector<objects::LogicalFunctionRunId> logical_ids;
  std::set<objects::LogicalFunctionRunId> seen_logical;
  for (const auto& run : runs) {
    auto by_execution = out.logical_runs.find(run.execution_id);
    if (by_execution == out.logical_runs.end())
      continue;
    auto found = by_execution->second.find(run.function_id);
    if (found != by_execution->second.end() && seen_logical.insert(found->second.id).second)
      logical_ids.push_back(found->second.id);
  }
  QX_CO_TRY(auto written, co_await data_versions_by(db, queries::data_versions_of_attempts, attempt_ids));
  for (auto& row : written)
    out.outputs[row.physical_function_run_id].push_back(std::move(row));

  // 4. The input requirements of those logical runs, newest id first.
  if (!logical_ids.empty()) {
    const auto& inputs = queries::relations::logical_function_run_inputs;
    const queries::Select prepared = queries::run_inputs_newest_first();
    QX_CO_TRY(auto rows, co_await queries::chunked_select(db, inputs, prepared,
                                                          std::span<const objects::LogicalFunctionRunId>(logical_ids)));
    for (auto& row : rows)
      out.inputs[row.logical_function_run_id].push_back(std::move(row));
  }

  // 5. The pointer in force at the time of each required logical version; only Bound ones resolve.
  std::vector<objects::LogicalTableDataVersionId> required;
  std::set<objects::LogicalTableDataVersionId> seen_required;
  for (const auto& [_, rows] : out.inputs)
    for (const auto& row : rows)
      if (row.requirement_logical_table_data_version_id &&
          seen_required.insert(*row.requirement_logical_table_data_version_id).second)
        required.push_back(*row.requirement_logical_table_data_version_id);
  if (!required.empty()) {
    QX_CO_TRY(auto pointers, co_await versioned_list_query_instance(db, required, at));
    for (const auto& pointer : pointers)
      if (pointer.status == objects::LogicalPointerStatus::Bound && pointer.physical_table_data_version_id)
        out.pointers.insert_or_assign(pointer.logical_table_data_version_id, *pointer.physical_table_data_version_id);
  }

  // 6. The physical versions those pointers name.
  std::vector<objects::PhysicalTableDataVersionId> physical;
  std::set<objects::PhysicalTableDataVersionId> seen_physical;
  for (const auto& [_, id] : out.pointers)
    if (seen_physical.insert(id).second)
      physical.push_back(id);
  if (!physical.empty()) {
    QX_CO_TRY(auto rows, co_await data_versions_by(db, queries::data_versions_of_ids, physical));
    for (auto& row : rows)
      out.data_versions.emplace(row.id, std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<ResolvedInputs>> resolve_run_inputs(tower::ApiConnection& db, const storage::Storage& storage,
                                                           const records::PhysicalFunctionRunToExecute& run,
                                                           const LoadedRunInputs& loaded) {
  ResolvedInputs out;
  auto by_execution = loaded.logical_runs.find(run.execution_id);
  if (by_execution == loaded.logical_runs.end())
    co_return out;
  auto logical = by_execution->second.find(run.function_id);
  if (logical == by_execution->second.end())
    co_return out;
  auto rows = loaded.inputs.find(logical->second.id);
  if (rows == loaded.inputs.end())
    co_return out;

  std::optional<FallbackIndexes> fallback;
  std::map<std::pair<objects::TableId, objects::TriggeredOn>, std::optional<storage::SPath>> with_data;
  std::map<std::int32_t, std::vector<records::InputTableVersion>> groups;

  for (const records::LogicalFunctionRunInputDB& row : rows->second) {
    if (!row.requirement_input_idx || !row.requirement_dependency_pos)
      continue;
    const records::PhysicalTableDataVersionDBWithNames* resolved = nullptr;
    if (row.requirement_logical_table_data_version_id) {
      auto pointer = loaded.pointers.find(*row.requirement_logical_table_data_version_id);
      if (pointer != loaded.pointers.end()) {
        auto version = loaded.data_versions.find(pointer->second);
        if (version != loaded.data_versions.end())
          resolved = &version->second;
      }
    }
    const std::int32_t dep_pos = row.requirement_dependency_pos->value();
    std::optional<records::InputTableVersion> entry;
    if (resolved != nullptr) {
      const auto& d = *resolved;
      std::optional<records::Location> location;
      if (d.has_data && d.has_data->value()) {
        QX_CO_TRY(auto path, data_version_path(d));
        QX_CO_TRY(auto found, worker_location(storage, path));
        location = std::move(found);
      } else {
        // The data of the same table as of the version's trigger time; one lookup per table and time.
        const auto key = std::pair(d.table_id, d.triggered_on);
        auto cached = with_data.find(key);
        if (cached == with_data.end()) {
          QX_CO_TRY(auto path, co_await tables::table_data_location(db, d.triggered_on, d.table_id,
                                                                    objects::UncommittedStatus(true)));
          cached = with_data.emplace(key, std::move(path)).first;
        }
        if (cached->second) {
          QX_CO_TRY(auto found, worker_location(storage, *cached->second));
          location = std::move(found);
        }
      }
      entry = records::InputTableVersion{d.name,
                                         d.collection_id,
                                         d.collection,
                                         d.table_id,
                                         d.table_version_id,
                                         d.execution_id,
                                         d.transaction_id,
                                         d.physical_function_run_id,
                                         objects::AtTime(d.triggered_on.value()),
                                         d.id,
                                         std::move(location),
                                         *row.requirement_input_idx,
                                         *row.requirement_dependency_pos,
                                         row.requirement_version_pos};
    } else {
      // Nothing resolved: the table as the function version's dependency names it, without data.
      if (!fallback) {
        QX_CO_TRY(auto loaded_fallback, co_await load_fallback(db, run));
        fallback = std::move(loaded_fallback);
      }
      auto dep = fallback->dependencies.find(dep_pos);
      if (dep == fallback->dependencies.end())
        co_return std::unexpected(
            fallback_failure(codes::fallback_dep_pos_missing,
                             fmt::format("LFR_input dep_pos {} not found in function_version's deps", dep_pos)));
      auto table = fallback->tables.find(dep->second.table_id);
      if (table == fallback->tables.end())
        co_return std::unexpected(fallback_failure(
            codes::fallback_table_missing,
            fmt::format("TableDB not found for dep table_id {} during fallback", dep->second.table_id.to_text())));
      auto collection = fallback->collections.find(dep->second.table_collection_id);
      if (collection == fallback->collections.end())
        co_return std::unexpected(
            fallback_failure(codes::fallback_collection_missing,
                             fmt::format("CollectionDB not found for dep table_collection_id {} during fallback",
                                         dep->second.table_collection_id.to_text())));
      entry = records::InputTableVersion{table->second.name,
                                         dep->second.table_collection_id,
                                         collection->second.name,
                                         dep->second.table_id,
                                         table->second.id,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         *row.requirement_input_idx,
                                         *row.requirement_dependency_pos,
                                         row.requirement_version_pos};
    }
    groups[dep_pos].push_back(std::move(*entry));
  }

  for (auto& [pos, versions] : groups) {
    std::stable_sort(versions.begin(), versions.end(),
                     [](const auto& a, const auto& b) { return a.version_pos.value() < b.version_pos.value(); });
    (pos < 0 ? out.system_input : out.input).push_back(records::input_table(std::move(versions)));
  }
  co_return out;
}

} // namespace qx::runs
