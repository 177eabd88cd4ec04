// The worker input of a function worker and the loaders the scheduler's callers share.

#include <algorithm>
#include <utility>

#include "qx/objects/clock.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

// Callers fill in just the parts their location has, and a builder failure goes back to them
// unchanged.
Result<storage::SPath> build_path(storage::LocationParts parts) {
  return QX_TRY(storage::V1LocationBuilder(std::move(parts)).build(std::nullopt));
}

// The version an attempt reports as its own: its patch when it runs one.
std::string concrete_version_text(const records::PhysicalFunctionRunToExecute& run) {
  // The text names the version folder in the path of the attempt's ingested data, so it has to be
  // the version that really runs: with a patch id present the patch's text is used, otherwise that
  // of function_version_id.
  return std::string(run.function_version_patch_id ? run.function_version_patch_id->text()
                                                   : run.function_version_id.text());
}

// Where a data version's data lies.
Result<storage::SPath> table_data_version_path(const records::PhysicalTableDataVersionDBWithNames& row) {
  // Base path and collection come from the row itself, not from the attempt, so the path follows
  // the table that is written.
  return build_path({.base_path = row.base_path.str(),
                     .collection = row.collection_id,
                     .d_element = std::string(row.id.text()),
                     .table = row.table_id,
                     .table_version = row.table_version_id});
}

// The row's parameter position goes into the record, and build_function_input also reads it from
// the row to order the outputs.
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

// Turns a storage path into the address a worker is given. The storage's external URI must parse
// as an absolute URL; if it does not, the parser's message is returned as an internal error under
// function_location_invalid. Function inputs, input tables and streamer inputs all get their
// locations here.
Result<records::Location> worker_location(const storage::Storage& storage, const storage::SPath& path) {
  auto external = QX_TRY(storage.to_external_uri(path));
  auto uri = records::AbsoluteUrl::parse(external.uri);
  if (!uri)
    return std::unexpected(QxError::from_located_error(
        InlineError::at(ApiError::InternalError, uri.error().message(), codes::function_location_invalid)));
  return records::Location{std::move(*uri), std::nullopt};
}

// Assembles the whole input of one attempt from its run row and the batch's loaded rows. The
// loaded rows must already cover this run: a run without an entry in them gets empty table lists,
// not an error. The connection is used just for resolving inputs, which may still need lookups.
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
  // The raw folder is keyed by the run id alone, without the version text that the data folder
  // carries.
  QX_CO_TRY(auto raw_path, build_path({.base_path = run.collection_base_path.str(),
                                       .collection = run.collection_id,
                                       .w_element = std::string(run.id.text()),
                                       .r_marker = true}));
  QX_CO_TRY(auto raw, worker_location(storage, raw_path));

  // The fields are filled by position. Bundle, stage, data and raw share one type, so swapping two
  // of them would still compile and send the worker to the wrong folder.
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

  // Resolved before the outputs are built, so a failing input ends the build first.
  QX_CO_TRY(auto inputs, co_await resolve_run_inputs(db, storage, run, loaded));

  // The outputs by parameter position; those of system tables apart.
  std::vector<std::pair<std::int64_t, records::OutputTable>> outputs;
  // An attempt that writes no data versions has no entry here, and both output lists stay empty.
  if (auto written = loaded.outputs.find(run.id); written != loaded.outputs.end())
    for (const auto& row : written->second) {
      QX_CO_TRY(auto table, output_table(storage, row));
      outputs.emplace_back(static_cast<std::int64_t>(row.function_param_pos.value()), std::move(table));
    }
  // Stable, so rows with equal positions keep the order in which they were loaded. Positions 1,
  // -1, 0 become -1, 0, 1.
  std::stable_sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  records::FunctionInput out{std::move(info), {}, {}, {}, {}};
  out.system_input = std::move(inputs.system_input);
  out.input = std::move(inputs.input);
  // A negative position marks a system table. With -1, 0, 1 the first goes to system_output and
  // the other two to output, each list staying in ascending order because the sort came before the
  // split.
  for (auto& [pos, table] : outputs)
    (pos < 0 ? out.system_output : out.output).push_back(std::move(table));
  co_return out;
}

} // namespace qx::runs
