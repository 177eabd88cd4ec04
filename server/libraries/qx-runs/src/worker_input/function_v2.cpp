// The worker input of a function worker and the loaders the scheduler's callers share.

#include <algorithm>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/versions.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/schema/row_decoders.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

constexpr std::string_view runs_entity = "Physical Function Run";

Result<storage::SPath> build_path(storage::LocationParts parts) {
  return QX_TRY(storage::V1LocationBuilder(std::move(parts)).build(std::nullopt));
}

// The version an attempt reports as its own: its patch when it runs one.
std::string concrete_version_text(const records::PhysicalFunctionRunToExecute& run) {
  return std::string(run.function_version_patch_id ? run.function_version_patch_id->text()
                                                   : run.function_version_id.text());
}

// Where a data version's data lies.
Result<storage::SPath> table_data_version_path(const records::PhysicalTableDataVersionDBWithNames& row) {
  return build_path({.base_path = row.base_path.str(),
                     .collection = row.collection_id,
                     .d_element = std::string(row.id.text()),
                     .table = row.table_id,
                     .table_version = row.table_version_id});
}

Result<records::OutputTable> output_table(const storage::Storage& storage,
                                          const records::PhysicalTableDataVersionDBWithNames& row) {
  auto path = QX_TRY(table_data_version_path(row));
  auto location = QX_TRY(worker_location(storage, path));
  records::OutputTableVersion version{
      row.name, row.collection_id,   row.collection,        row.table_id, row.table_version_id,
      row.id,   std::move(location), row.function_param_pos};
  return records::OutputTable{records::Variant<"Table", records::OutputTableVersion>{std::move(version)}};
}

} // namespace

Result<records::Location> worker_location(const storage::Storage& storage, const storage::SPath& path) {
  auto external = QX_TRY(storage.to_external_uri(path));
  auto uri = records::AbsoluteUrl::parse(external.uri);
  if (!uri)
    return std::unexpected(
        QxError(InlineError::at(ApiError::InternalError, uri.error().message(), codes::function_location_invalid)));
  return records::Location{std::move(*uri), std::nullopt};
}

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunToExecute>>>
load_runs_to_execute(tower::ApiConnection& db, const std::vector<objects::PhysicalFunctionRunId>& ids) {
  if (ids.empty())
    co_return std::vector<records::PhysicalFunctionRunToExecute>{};
  const queries::SqlStatement statement = queries::attempts_to_execute(ids);
  // Each attempt's function, collection, execution and the rest are found by their keys. Planned for
  // the values, the join to the functions looked cheaper as a scan of them all while they were some
  // thousands (a tick's 50 attempts, 3,000 functions: 4 ms of planning and 2.4 ms of work, against
  // 0.8 ms by the indexes on a plan kept once).
  co_return co_await database::on_generic_plan_by_index(
      db, database::fetch_all_of<records::PhysicalFunctionRunToExecute>(db, runs_entity, statement));
}

asio::awaitable<Result<std::vector<records::FunctionDBWithBundlePath>>>
load_function_versions_with_bundle_path(tower::ApiConnection& db, std::span<const objects::FunctionVersionId> ids) {
  constexpr std::string_view entity = "Function";
  queries::warn_chunked_query(entity, ids.size());
  std::vector<records::FunctionDBWithBundlePath> out;
  for (std::span<const objects::FunctionVersionId> chunk : queries::chunks_of(ids)) {
    const queries::SqlStatement statement = queries::function_versions_with_bundle_path(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<records::FunctionDBWithBundlePath>(db, entity, statement));
    for (auto& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<records::PhysicalFunctionRunDB>>
read_physical_function_run(tower::ApiConnection& db, const objects::PhysicalFunctionRunId& id) {
  const queries::SqlStatement statement = queries::attempt_by_id(id);
  co_return co_await queries::fetch_one_of(db, queries::relations::physical_function_runs, statement);
}

asio::awaitable<Result<void>> update_worker_message_status(tower::ApiConnection& db, const objects::WorkerId& worker,
                                                           objects::WorkerMessageStatus status) {
  QX_CO_TRY(auto statement, queries::set_worker_message_status(worker, status));
  QX_CO_CHECK(co_await database::execute_of(db, "Update Worker Message Status", statement));
  co_return Result<void>{};
}

asio::awaitable<Result<records::FunctionInput>> build_function_input(tower::ApiConnection& db,
                                                                     const storage::Storage& storage,
                                                                     const records::PhysicalFunctionRunToExecute& run,
                                                                     const LoadedRunInputs& loaded) {
  // The four locations, in this order; the first failure ends the build.
  QX_CO_TRY(
      auto bundle_path,
      build_path({.base_path = run.bundle_base_path.str(), .collection = run.collection_id, .bundle = run.bundle_id}));
  QX_CO_TRY(auto bundle, worker_location(storage, bundle_path));
  QX_CO_TRY(
      auto stage_path,
      build_path({.base_path = run.stage_base_path.str(), .collection = run.collection_id, .stage = run.stage_id}));
  QX_CO_TRY(auto stage, worker_location(storage, stage_path));
  // The attempt's own folders: its ingested data, one file per input index, and its raw data.
  QX_CO_TRY(auto data_path, build_path({.base_path = run.collection_base_path.str(),
                                        .collection = run.collection_id,
                                        .x_element = concrete_version_text(run),
                                        .f_element = std::string(run.id.text())}));
  QX_CO_TRY(auto data, worker_location(storage, data_path));
  QX_CO_TRY(auto raw_path, build_path({.base_path = run.collection_base_path.str(),
                                       .collection = run.collection_id,
                                       .w_element = std::string(run.id.text()),
                                       .r_marker = true}));
  QX_CO_TRY(auto raw, worker_location(storage, raw_path));

  records::FunctionInfo info{run.project_id,
                             run.collection_id,
                             run.collection,
                             run.function_version_id,
                             run.defined_on,
                             run.name,
                             run.id,
                             std::move(bundle),
                             std::move(stage),
                             run.triggered_on,
                             run.transaction_id,
                             run.execution_id,
                             run.execution,
                             std::move(data),
                             std::move(raw),
                             objects::AtTime(objects::unique_utc_now())};

  QX_CO_TRY(auto inputs, co_await resolve_run_inputs(db, storage, run, loaded));

  // The outputs by parameter position; those of system tables apart.
  std::vector<std::pair<std::int64_t, records::OutputTable>> outputs;
  if (auto written = loaded.outputs.find(run.id); written != loaded.outputs.end())
    for (const auto& row : written->second) {
      QX_CO_TRY(auto table, output_table(storage, row));
      outputs.emplace_back(static_cast<std::int64_t>(row.function_param_pos.value()), std::move(table));
    }
  std::stable_sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  records::FunctionInput out{std::move(info), {}, {}, {}, {}};
  out.system_input = std::move(inputs.system_input);
  out.input = std::move(inputs.input);
  for (auto& [pos, table] : outputs)
    (pos < 0 ? out.system_output : out.output).push_back(std::move(table));
  co_return out;
}

} // namespace qx::runs
