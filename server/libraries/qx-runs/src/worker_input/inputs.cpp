// The input tables of worker requests: loaded once per batch of attempts, resolved per attempt.

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/queries/daos/worker_input.hpp"
#include "qx/records/plan.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/runs/worker_input/inputs.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tables/data_location.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

// The logical run's input requirements of the attempt, none when the load found no logical run.
const std::vector<records::LogicalFunctionRunInputDB>* input_rows_of(const records::PhysicalFunctionRunToExecute& run,
                                                                     const LoadedRunInputs& loaded) {
  // Follows execution, then function, to the logical run, and from its id to the rows. Null also
  // stands for a logical run that has no requirement rows. The pointer leads into loaded, so it
  // must not be kept past a change to that entry.
  auto by_execution = loaded.logical_runs.find(run.execution_id);
  if (by_execution == loaded.logical_runs.end())
    return nullptr;
  auto logical = by_execution->second.find(run.function_id);
  if (logical == by_execution->second.end())
    return nullptr;
  auto rows = loaded.inputs.find(logical->second.id);
  return rows == loaded.inputs.end() ? nullptr : &rows->second;
}

// Whether the requirement counts (it has an input index and a dependency position).
bool counted(const records::LogicalFunctionRunInputDB& row) {
  // Rows that fail this test are skipped by every reader below, which is why resolve_run_inputs
  // can dereference both fields without a further check.
  return row.requirement_input_idx && row.requirement_dependency_pos;
}

// The physical version a requirement reads: the one its logical version is bound to at the time.
const records::PhysicalTableDataVersionDBWithNames* resolved_version(const records::LogicalFunctionRunInputDB& row,
                                                                     const LoadedRunInputs& loaded) {
  // Null has three causes: the requirement names no logical version, no Bound pointer was loaded
  // for it, or the physical version's row was not found. Callers treat them alike and fall back to
  // the dependency of the function version.
  if (!row.requirement_logical_table_data_version_id)
    return nullptr;
  auto pointer = loaded.pointers.find(*row.requirement_logical_table_data_version_id);
  if (pointer == loaded.pointers.end())
    return nullptr;
  auto version = loaded.data_versions.find(pointer->second);
  return version == loaded.data_versions.end() ? nullptr : &version->second;
}

// One counted requirement without a version is enough, since the fallback is loaded per run and
// not per row.
bool needs_fallback(const records::PhysicalFunctionRunToExecute& run, const LoadedRunInputs& loaded) {
  const auto* rows = input_rows_of(run, loaded);
  if (rows == nullptr)
    return false;
  return std::ranges::any_of(*rows, [&](const auto& row) { return counted(row) && !resolved_version(row, loaded); });
}

// The table and time whose data a resolved version reads, when it has no data of its own.
std::optional<DataLocationKey> data_location_key(const records::PhysicalTableDataVersionDBWithNames& version) {
  // An absent has_data counts the same as false: both yield a key, and the data must then be
  // looked up by table and trigger time. No key means the version's own path holds the data.
  if (version.has_data && version.has_data->value())
    return std::nullopt;
  return DataLocationKey(version.table_id, version.triggered_on);
}

// Shared by the three lookups of the fallback, each passing its own code so that the missing link
// can be told apart.
QxError fallback_failure(InlineCode site, std::string message) {
  return QxError::from_located_error(InlineError::at(ApiError::InternalError, std::move(message), site));
}

// Used when data_location_key gives no key, that is, when the version has data of its own.
Result<storage::SPath> data_version_path(const records::PhysicalTableDataVersionDBWithNames& row) {
  return QX_TRY(storage::V1LocationBuilder({.base_path = row.base_path.str(),
                                            .collection = row.collection_id,
                                            .d_element = std::string(row.id.text()),
                                            .table = row.table_id,
                                            .table_version = row.table_version_id})
                    .build(std::nullopt));
}

} // namespace

// Each step collects the ids that the next one asks for, so the order cannot be changed. Ids are
// made unique before a query where several rows may share them. Something not found is left out of
// the maps and is no error here; resolve_run_inputs decides later what its absence means.
// Fallbacks and data locations are not loaded here but by the two functions below.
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
    // The insert reports true just the first time, so two attempts of the same logical run add its
    // id once.
    if (found != by_execution->second.end() && seen_logical.insert(found->second.id).second)
      logical_ids.push_back(found->second.id);
  }
  QX_CO_TRY(auto written, co_await queries::written_data_versions(db, attempt_ids));
  for (auto& row : written)
    out.outputs[row.physical_function_run_id].push_back(std::move(row));

  // 4. The input requirements of those logical runs, newest id first.
  if (!logical_ids.empty()) {
    // Rows are appended in the order they arrive, which keeps them newest first within each
    // logical run. The stable sort in resolve_run_inputs relies on that order for equal version
    // positions.
    QX_CO_TRY(auto rows,
              co_await queries::run_inputs_of(db, std::span<const objects::LogicalFunctionRunId>(logical_ids)));
    for (auto& row : rows)
      out.inputs[row.logical_function_run_id].push_back(std::move(row));
  }

  // 5. The pointer in force at the time of each required logical version; only Bound ones resolve.
  std::vector<objects::LogicalTableDataVersionId> required;
  // Several runs often read the same logical version, and one pointer serves them all.
  std::set<objects::LogicalTableDataVersionId> seen_required;
  for (const auto& [_, rows] : out.inputs)
    for (const auto& row : rows)
      if (row.requirement_logical_table_data_version_id &&
          seen_required.insert(*row.requirement_logical_table_data_version_id).second)
        required.push_back(*row.requirement_logical_table_data_version_id);
  if (!required.empty()) {
    // A pointer with another status, or without a physical version, gets no entry. The requirement
    // then stays unresolved and takes the fallback path.
    QX_CO_TRY(auto pointers, co_await versioned_list_query_instance(db, required, at));
    for (const auto& pointer : pointers)
      if (pointer.status == objects::LogicalPointerStatus::Bound && pointer.physical_table_data_version_id)
        out.pointers.insert_or_assign(pointer.logical_table_data_version_id, *pointer.physical_table_data_version_id);
  }

  // 6. The physical versions those pointers name.
  std::vector<objects::PhysicalTableDataVersionId> physical;
  // Different logical versions may be bound to the same physical one. If logical versions A and B
  // both point to P, P is asked for once and both find it through their pointers.
  std::set<objects::PhysicalTableDataVersionId> seen_physical;
  for (const auto& [_, id] : out.pointers)
    if (seen_physical.insert(id).second)
      physical.push_back(id);
  if (!physical.empty()) {
    QX_CO_TRY(auto rows, co_await queries::data_versions_with_names(db, physical));
    for (auto& row : rows)
      out.data_versions.emplace(row.id, std::move(row));
  }
  co_return out;
}

// Needs the result of load_worker_inputs, as it is the missing versions there that show which runs
// fall back. Runs that already have a fallback are skipped, so a repeated call asks just for the
// rest.
asio::awaitable<Result<void>> load_fallbacks(tower::ApiConnection& db,
                                             const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                                             LoadedRunInputs& loaded) {
  // The pointers lead into the caller's runs, which must stay unchanged until the query has
  // finished.
  std::vector<const records::PhysicalFunctionRunToExecute*> falling;
  for (const records::PhysicalFunctionRunToExecute& run : runs)
    if (!loaded.fallbacks.contains(run.id) && needs_fallback(run, loaded))
      falling.push_back(&run);
  QX_CO_TRY(auto found, co_await queries::fallbacks_of(db, falling));
  // Merging moves over entries with new keys and leaves those already present as they are.
  loaded.fallbacks.merge(found);
  co_return Result<void>{};
}

// Reads ahead the locations for resolved versions without data of their own. Like load_fallbacks
// it works on what load_worker_inputs filled in, and without that it finds no rows and does
// nothing.
asio::awaitable<Result<void>> load_data_locations(tower::ApiConnection& db,
                                                  const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                                                  LoadedRunInputs& loaded) {
  // Collected apart from loaded: a failing lookup returns before the merge and leaves
  // loaded.data_locations as it was.
  std::map<DataLocationKey, std::optional<storage::SPath>> found;
  for (const records::PhysicalFunctionRunToExecute& run : runs) {
    const std::vector<records::LogicalFunctionRunInputDB>* rows = input_rows_of(run, loaded);
    if (rows == nullptr)
      continue;
    for (const records::LogicalFunctionRunInputDB& row : *rows) {
      const records::PhysicalTableDataVersionDBWithNames* resolved =
          counted(row) ? resolved_version(row, loaded) : nullptr;
      // A key exists just when resolved is not null, which is what allows the lookup below to
      // dereference it.
      const std::optional<DataLocationKey> key = resolved ? data_location_key(*resolved) : std::nullopt;
      // Two runs that read the same table at the same trigger time share one lookup, whether it
      // was made in this call or an earlier one.
      if (!key || loaded.data_locations.contains(*key) || found.contains(*key))
        continue;
      QX_CO_TRY(auto path, co_await tables::table_data_location(db, resolved->triggered_on, resolved->table_id,
                                                                objects::UncommittedStatus(true)));
      // An empty path is stored as well. It records that the lookup was made and found nothing, so
      // contains() keeps it from being repeated.
      found.emplace(*key, std::move(path));
    }
  }
  loaded.data_locations.merge(found);
  co_return Result<void>{};
}

// Tells whether resolve_run_inputs would have to query the database for this run. It mirrors the
// branches there, so a new lookup in that function needs its counterpart here, or the answer
// becomes wrong.
bool reads_catalog(const records::PhysicalFunctionRunToExecute& run, const LoadedRunInputs& loaded) {
  const std::vector<records::LogicalFunctionRunInputDB>* rows = input_rows_of(run, loaded);
  if (rows == nullptr)
    return false;
  // One loaded fallback covers all unresolved requirements of the run.
  const bool fallback_ahead = loaded.fallbacks.contains(run.id);
  return std::ranges::any_of(*rows, [&](const records::LogicalFunctionRunInputDB& row) {
    if (!counted(row))
      return false;
    const records::PhysicalTableDataVersionDBWithNames* resolved = resolved_version(row, loaded);
    if (resolved == nullptr)
      return !fallback_ahead;
    const std::optional<DataLocationKey> key = data_location_key(*resolved);
    // An entry with an empty path counts as loaded, because resolve_run_inputs takes it without
    // asking again.
    return key && !loaded.data_locations.contains(*key);
  });
}

// Builds the input tables of one attempt, one group of versions per dependency position. What was
// read ahead is used first and the database asked just for the rest, so the result does not depend
// on load_fallbacks or load_data_locations having run. The first failure ends it without a partial
// result.
asio::awaitable<Result<ResolvedInputs>> resolve_run_inputs(tower::ApiConnection& db, const storage::Storage& storage,
                                                           const records::PhysicalFunctionRunToExecute& run,
                                                           const LoadedRunInputs& loaded) {
  ResolvedInputs out;
  const std::vector<records::LogicalFunctionRunInputDB>* rows = input_rows_of(run, loaded);
  if (rows == nullptr)
    co_return out;

  // Stays empty until a requirement needs it. A run whose requirements are all resolved and that
  // has nothing read ahead never loads one.
  std::optional<FallbackIndexes> fallback;
  if (auto ahead = loaded.fallbacks.find(run.id); ahead != loaded.fallbacks.end())
    fallback = ahead->second;
  // Holds the lookups made during this call, since loaded is const here and cannot take them.
  std::map<DataLocationKey, std::optional<storage::SPath>> with_data;
  // The map is ordered by dependency position, so the tables come out in ascending order without
  // another sort.
  std::map<std::int32_t, std::vector<records::InputTableVersion>> groups;

  for (const records::LogicalFunctionRunInputDB& row : *rows) {
    if (!counted(row))
      continue;
    const records::PhysicalTableDataVersionDBWithNames* resolved = resolved_version(row, loaded);
    const std::int32_t dep_pos = row.requirement_dependency_pos->value();
    using Entry = records::InputTableVersion;
    records::InputTableVersionBuilder entry;
    entry.set(&Entry::input_idx, *row.requirement_input_idx)
        .set(&Entry::table_pos, *row.requirement_dependency_pos)
        .set(&Entry::version_pos, row.requirement_version_pos);
    if (resolved != nullptr) {
      const auto& d = *resolved;
      std::optional<records::Location> location;
      if (const std::optional<DataLocationKey> key = data_location_key(d); !key) {
        QX_CO_TRY(auto path, data_version_path(d));
        QX_CO_TRY(auto found, worker_location(storage, path));
        location = std::move(found);
      } else {
        // The data of the same table as of the version's trigger time: read ahead for the tick, or
        // looked up here, once per table and time.
        const std::optional<storage::SPath>* path = nullptr;
        // An entry read ahead wins over the local cache. The pointer refers to a map node, which
        // stays in place when later entries are added to with_data.
        if (auto ahead = loaded.data_locations.find(*key); ahead != loaded.data_locations.end())
          path = &ahead->second;
        else if (auto cached = with_data.find(*key); cached != with_data.end())
          path = &cached->second;
        else {
          QX_CO_TRY(auto looked_up, co_await tables::table_data_location(db, d.triggered_on, d.table_id,
                                                                         objects::UncommittedStatus(true)));
          path = &with_data.emplace(*key, std::move(looked_up)).first->second;
        }
        // With an empty path the location stays unset, yet the entry still names its data version.
        // The worker thus sees a known version without data, unlike the fallback, which names no
        // version at all.
        if (*path) {
          QX_CO_TRY(auto found, worker_location(storage, **path));
          location = std::move(found);
        }
      }
      // Ids, run and trigger time are those of the resolved version, even where the location was
      // looked up by table and time.
      entry.set(&Entry::name, d.name)
          .set(&Entry::collection_id, d.collection_id)
          .set(&Entry::collection, d.collection)
          .set(&Entry::table_id, d.table_id)
          .set(&Entry::table_version_id, d.table_version_id)
          .set(&Entry::execution_id, d.execution_id)
          .set(&Entry::transaction_id, d.transaction_id)
          .set(&Entry::function_run_id, d.physical_function_run_id)
          .set(&Entry::triggered_on, objects::AtTime(d.triggered_on.value()))
          .set(&Entry::table_data_version_id, d.id)
          .set(&Entry::location, std::move(location));
    } else {
      // Nothing resolved: the table as the function version's dependency names it, without data.
      if (!fallback) {
        // Loaded at the first unresolved requirement and reused for the following ones of this
        // run.
        QX_CO_TRY(auto loaded_fallback, co_await queries::fallback_of(db, run));
        fallback = std::move(loaded_fallback);
      }
      // The position leads to a dependency, whose table id and collection id lead to the names.
      // For dep_pos 2, dependency 2 must exist, and so must its table and its collection; one
      // missing link fails the whole input.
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
      // No data version: the version's fields keep their defaults, none.
      entry.set(&Entry::name, table->second.name)
          .set(&Entry::collection_id, dep->second.table_collection_id)
          .set(&Entry::collection, collection->second)
          .set(&Entry::table_id, dep->second.table_id)
          .set(&Entry::table_version_id, table->second.id);
    }
    QX_CO_TRY(auto built, entry.build());
    // Requirements with the same position are versions of one input table. Two rows at position 0
    // give one table with two versions, not two tables.
    groups[dep_pos].push_back(std::move(built));
  }

  // Negative positions are system tables. Groups at -1, 0 and 2 put the first into system_input
  // and the others into input, where position 2 lands at index 1. The list index is therefore not
  // the position; the entries carry that themselves.
  for (auto& [pos, versions] : groups) {
    // Versions at positions 1, 0 become 0, 1. Equal positions keep the order of the loaded rows.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const auto& a, const auto& b) { return a.version_pos.value() < b.version_pos.value(); });
    (pos < 0 ? out.system_input : out.input).push_back(records::input_table(std::move(versions)));
  }
  co_return out;
}

} // namespace qx::runs
