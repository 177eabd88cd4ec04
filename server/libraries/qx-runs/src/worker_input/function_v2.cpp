// The worker input of a function worker and the loaders the scheduler's callers share.

#include <algorithm>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/versions.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/schema/row_decoders.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

using queries::Sql;

constexpr std::string_view runs_entity = "Physical Function Run";

// SELECT every attempt column, then the names and paths a worker request needs.
queries::Select runs_to_execute_select() {
  const std::string_view pfr = "physical_function_runs";
  queries::Select s;
  for (std::string_view column : queries::relations::physical_function_runs.columns)
    s.column(Sql::column(pfr, column));
  s.column(Sql::column("functions", "name"), "name")
      .column(Sql::column("collections_resolved", "name"), "collection")
      .column(Sql::column("executions", "name"), "execution")
      .column(Sql::column("executions", "function_version_id"), "execution_function_version_id")
      .column(Sql("COALESCE(") + Sql::column("users", "name") + ", " + Sql::column(pfr, "triggered_by_id") + ")",
              "triggered_by")
      .column(Sql::column("functions", "storage_version"), "storage_version")
      .column(Sql::column("functions", "stage_id"), "stage_id")
      .column(Sql::column("functions", "stage_base_path"), "stage_base_path")
      .column(Sql::column("collections_resolved", "effective_base_path"), "collection_base_path")
      .column(Sql::column("collections_resolved", "connection_id"), "connection_id")
      .column(Sql::column("connections", "kind"), "connection")
      .column(Sql::column("projects_resolved", "name"), "project")
      .column(Sql("COALESCE(") + Sql::column("bundles", "base_path") + ", " +
                  Sql::column("collections_resolved", "effective_base_path") + ")",
              "bundle_base_path")
      .column(Sql::column("functions", "decorator"), "decorator")
      .column(Sql("COALESCE(") + Sql::column("function_patches", "bundle_id") + ", " +
                  Sql::column("functions", "bundle_id") + ")",
              "bundle_id")
      .column(Sql("COALESCE(") + Sql::column("function_patches", "defined_on") + ", " +
                  Sql::column("functions", "defined_on") + ")",
              "defined_on")
      .from(pfr)
      .join(queries::JoinKind::Left, "functions",
            eq(Sql::column(pfr, "function_version_id"), Sql::column("functions", "id")))
      .join(queries::JoinKind::Left, "function_patches",
            eq(Sql::column(pfr, "function_version_patch_id"), Sql::column("function_patches", "id")))
      .join(queries::JoinKind::Left, "collections_resolved",
            eq(Sql::column(pfr, "collection_id"), Sql::column("collections_resolved", "id")))
      .join(queries::JoinKind::Left, "connections",
            eq(Sql::column("collections_resolved", "connection_id"), Sql::column("connections", "id")))
      .join(queries::JoinKind::Left, "projects_resolved",
            eq(Sql::column(pfr, "project_id"), Sql::column("projects_resolved", "id")))
      .join(queries::JoinKind::Left, "bundles",
            eq(Sql::column("bundles", "id"), Sql("COALESCE(") + Sql::column("function_patches", "bundle_id") + ", " +
                                                 Sql::column("functions", "bundle_id") + ")"))
      .join(queries::JoinKind::Left, "executions",
            eq(Sql::column(pfr, "execution_id"), Sql::column("executions", "id")))
      .join(queries::JoinKind::Left, "users", eq(Sql::column(pfr, "triggered_by_id"), Sql::column("users", "id")));
  return s;
}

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
        QxError(InlineError::at(ApiError::InternalError, uri.error().message(),
                                {"server/libraries/qx-services/src/worker_input/function_v2.cpp", 110})));
  return records::Location{std::move(*uri), std::nullopt};
}

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunToExecute>>>
load_runs_to_execute(tower::ApiConnection& db, const std::vector<objects::PhysicalFunctionRunId>& ids) {
  if (ids.empty())
    co_return std::vector<records::PhysicalFunctionRunToExecute>{};
  std::vector<objects::SqlValue> values;
  values.reserve(ids.size());
  for (const auto& id : ids)
    values.push_back(queries::key_sql_value(id));
  queries::Select select = runs_to_execute_select();
  select.where(queries::in_list(Sql::column("physical_function_runs", "id"), values))
      .order_by(Sql::column("physical_function_runs", "triggered_on"), queries::Direction::Desc);
  const queries::SqlStatement statement = select.statement();
  co_return co_await database::fetch_all_of<records::PhysicalFunctionRunToExecute>(db, runs_entity, statement);
}

asio::awaitable<Result<std::vector<records::FunctionDBWithBundlePath>>>
load_function_versions_with_bundle_path(tower::ApiConnection& db, std::span<const objects::FunctionVersionId> ids) {
  constexpr std::string_view entity = "Function";
  queries::warn_chunked_query(entity, ids.size());
  std::vector<records::FunctionDBWithBundlePath> out;
  for (std::span<const objects::FunctionVersionId> chunk : queries::chunks_of(ids)) {
    std::vector<objects::SqlValue> values;
    for (const auto& id : chunk)
      values.push_back(queries::key_sql_value(id));
    queries::Select select;
    for (std::string_view column : queries::relations::functions.columns)
      select.column(Sql::column("functions", column));
    select
        .column(Sql("COALESCE(") + Sql::column("bundles", "base_path") + ", " +
                    Sql::column("functions", "stage_base_path") + ")",
                "bundle_base_path")
        .from("functions")
        .join(queries::JoinKind::Left, "bundles",
              eq(Sql::column("bundles", "id"), Sql::column("functions", "bundle_id")))
        .where(queries::in_list(Sql::column("functions", "id"), values));
    const queries::SqlStatement statement = select.statement();
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<records::FunctionDBWithBundlePath>(db, entity, statement));
    for (auto& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<records::PhysicalFunctionRunDB>>
read_physical_function_run(tower::ApiConnection& db, const objects::PhysicalFunctionRunId& id) {
  const auto& runs = queries::relations::physical_function_runs;
  queries::Select select;
  select.columns(runs.columns)
      .from(runs.name)
      .where(eq(Sql::ident("id"), Sql::value(queries::key_sql_value(id))))
      .order_by(Sql::ident("triggered_on"));
  const queries::SqlStatement statement = select.statement();
  co_return co_await queries::fetch_one_of(db, runs, statement);
}

asio::awaitable<Result<void>> update_worker_message_status(tower::ApiConnection& db, const objects::WorkerId& worker,
                                                           objects::WorkerMessageStatus status) {
  queries::Update update("workers");
  update.set("message_status", objects::to_sql_value(status))
      .where(eq(Sql::ident("id"), Sql::value(queries::key_sql_value(worker))));
  QX_CO_TRY(auto statement, update.statement());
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
