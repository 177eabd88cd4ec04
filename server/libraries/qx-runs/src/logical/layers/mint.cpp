/*
 * Builds the rows of a new physical attempt at a logical run and of the table data versions it
 * will write, and words the reasons a replay is refused. The two mint_physical functions just
 * build rows in memory and leave the inserting to their callers; mint_fr_new and mint_tdvs_new
 * build through them and insert at once. The attempt has to come first, since its id and trigger
 * time are copied into each table data version. No pointer is bound here.
 */
#include "qx/runs/logical/mint.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/objects/builder.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

spdlog::logger& mint_log() {
  static spdlog::logger& logger = common::log_target("qx_services::logical::layers::mint");
  return logger;
}
} // namespace

// The factories fill just the optionals their variant has. message() and debug() dereference them
// by variant without a test, so a ReplayError put together in another way must keep to the same
// pairing.
ReplayError ReplayError::not_bound(objects::LogicalFunctionRunId run) {
  return {Variant::NotBound, std::move(run), std::nullopt, std::nullopt, std::nullopt};
}
ReplayError ReplayError::not_terminal(objects::LogicalFunctionRunId run, objects::LogicalFunctionRunStatus status) {
  return {Variant::NotTerminal, std::move(run), status, std::nullopt, std::nullopt};
}
ReplayError ReplayError::bound_without_id(objects::LogicalFunctionRunId run) {
  return {Variant::BoundWithoutId, std::move(run), std::nullopt, std::nullopt, std::nullopt};
}
// The only variant with an attempt; the status is the physical run's and goes into attempt_status,
// not run_status.
ReplayError ReplayError::attempt_in_flight(objects::LogicalFunctionRunId run, objects::PhysicalFunctionRunId attempt,
                                           objects::PhysicalFunctionRunStatus status) {
  return {Variant::AttemptInFlight, std::move(run), std::nullopt, std::move(attempt), status};
}

std::string ReplayError::message() const {
  switch (variant) {
  case Variant::NotBound:
    return fmt::format("LFR [{}] is not Bound to a finished function run; nothing to replay", run.text());
  case Variant::NotTerminal:
    return fmt::format("LFR [{}] status [{}] is not terminal; cannot replay an in-flight run", run.text(),
                       objects::debug_name(*run_status));
  case Variant::BoundWithoutId:
    return fmt::format("LFR [{}] pointer is Bound but the bound FR id is missing", run.text());
  case Variant::AttemptInFlight:
    return fmt::format("LFR [{}] has an in-flight attempt [{}] (status {}); cannot replay until it finishes",
                       run.text(), attempt->text(), objects::debug_name(*attempt_status));
  }
  return {};
}

std::string ReplayError::debug() const {
  switch (variant) {
  case Variant::NotBound: return fmt::format("NotBound({})", run.text());
  case Variant::NotTerminal: return fmt::format("NotTerminal({}, {})", run.text(), objects::debug_name(*run_status));
  case Variant::BoundWithoutId: return fmt::format("BoundWithoutId({})", run.text());
  case Variant::AttemptInFlight:
    return fmt::format("AttemptInFlight({}, {}, {})", run.text(), attempt->text(),
                       objects::debug_name(*attempt_status));
  }
  return {};
}

// The identity, the trigger and the user come from the logical run, but the code version comes
// from the resolved runnable: function_version_id gets the head, even when the run planned a
// patch, and the patch goes into its own field. The id is new on each call, so a second call for
// the same run makes a second attempt.
Result<records::PhysicalFunctionRunDB> mint_physical_function_run(const records::LogicalFunctionRunDB& run,
                                                                  const RunnableVersion& version,
                                                                  const objects::AtTime& triggered_on) {
  using P = records::PhysicalFunctionRunDB;
  objects::Builder<P> b;
  // A new attempt is Requested, with its later times, its hour-to-month buckets and its metrics
  // explicitly empty. triggered_on is the time passed in, which mint_batch gives alike to all
  // attempts of a batch.
  b.set(&P::id, objects::PhysicalFunctionRunId::new_id())
      .set(&P::project_id, run.project_id)
      .set(&P::collection_id, run.collection_id)
      .set(&P::function_id, run.function_id)
      .set(&P::function_version_id, version.head)
      .set(&P::execution_id, run.execution_id)
      .set(&P::transaction_id, run.transaction_id)
      .set(&P::triggered_on, objects::TriggeredOn(triggered_on.value()))
      .set(&P::triggered_by_id, run.triggered_by_id)
      .set(&P::trigger, run.trigger)
      .set(&P::dispatched_on, std::optional<objects::AtTime>())
      .set(&P::started_on, std::optional<objects::AtTime>())
      .set(&P::ended_on, std::optional<objects::AtTime>())
      .set(&P::status, objects::PhysicalFunctionRunStatus::Requested)
      .set(&P::function_version_patch_id, version.patch)
      .set(&P::ended_on_hour_ms, std::optional<objects::EpochMs>())
      .set(&P::ended_on_day_ms, std::optional<objects::EpochMs>())
      .set(&P::ended_on_week_ms, std::optional<objects::EpochMs>())
      .set(&P::ended_on_month_ms, std::optional<objects::EpochMs>())
      .set(&P::metric_table_versions, std::optional<objects::TableVersionCount>())
      .set(&P::metric_rows, std::optional<objects::RowCount>())
      .set(&P::metric_data_bytes, std::optional<objects::ByteCount>());
  return b.build();
}

// Gives one row for each Active table, in the order of the tables, so the result may be shorter
// than the input or empty, and mint_batch goes by its size. For three tables of which one is
// frozen, it has two rows.
Result<std::vector<records::PhysicalTableDataVersionDB>>
mint_physical_table_data_versions(const records::LogicalFunctionRunDB& run, const RunnableVersion& version,
                                  const records::PhysicalFunctionRunDB& attempt,
                                  std::span<const records::TableDB> tables, const objects::BasePath& base_path) {
  using T = records::PhysicalTableDataVersionDB;
  std::vector<T> out;
  out.reserve(tables.size());
  for (const records::TableDB& table : tables) {
    // A table an update left out stays with the version, frozen or deleted: no execution plans a
    // version of it, so no attempt writes one.
    if (table.status != objects::TableStatus::Active)
      continue;
    objects::Builder<T> b;
    // A table without a parameter position is stored with 0. The fields that describe the data
    // stay empty, as the attempt has written nothing yet.
    b.set(&T::id, objects::PhysicalTableDataVersionId::new_id())
        .set(&T::project_id, run.project_id)
        .set(&T::collection_id, run.collection_id)
        .set(&T::table_id, table.table_id)
        .set(&T::name, table.name)
        .set(&T::table_version_id, table.id)
        .set(&T::function_version_id, version.head)
        .set(&T::function_version_patch_id, version.patch)
        .set(&T::execution_id, run.execution_id)
        .set(&T::transaction_id, run.transaction_id)
        .set(&T::physical_function_run_id, attempt.id)
        .set(&T::function_param_pos, table.function_param_pos.value_or(objects::TableFunctionParamPos(0)))
        .set(&T::triggered_on, attempt.triggered_on)
        .set(&T::base_path, base_path)
        .set(&T::has_data, std::optional<objects::HasData>())
        .set(&T::schema_changed, std::optional<objects::SchemaChanged>())
        .set(&T::column_count, std::optional<objects::ColumnCount>())
        .set(&T::row_count, std::optional<objects::RowCount>())
        .set(&T::data_bytes, std::optional<objects::ByteCount>())
        .set(&T::schema_hash, std::optional<objects::SchemaHash>())
        .set(&T::with_data_table_data_version_id, std::optional<objects::PhysicalTableDataVersionId>());
    auto row = b.build();
    // One row that fails to build discards those built before it, so no partial list of an
    // attempt's tables reaches an insert.
    if (!row)
      return std::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
  }
  return out;
}

objects::BasePath base_path_or_root(const BasePaths& paths, const objects::FunctionVersionId& version) {
  auto found = paths.find(version);
  // Two cases fall back to the root: no entry for the version, and an entry without a path.
  if (found != paths.end() && found->second)
    return *found->second;
  return objects::BasePath::try_from(std::string("/")).value();
}

asio::awaitable<Result<records::PhysicalFunctionRunDB>> mint_fr_new(tower::ApiConnection& db,
                                                                    const records::LogicalFunctionRunDB& run,
                                                                    const RunnableVersion& version,
                                                                    const objects::AtTime& at) {
  auto attempt = mint_physical_function_run(run, version, at);
  if (attempt) {
    // A failed insert replaces the built row with its error, so the caller gets the attempt just
    // when the insert succeeded, and build and insert errors share the log line below.
    auto inserted = co_await queries::insert_physical_function_run(db, *attempt);
    if (!inserted)
      attempt = std::unexpected(std::move(inserted).error());
  }
  if (!attempt)
    mint_log().error("replay.mint_fr_new: error={}", attempt.error());
  co_return attempt;
}

asio::awaitable<Result<void>> mint_tdvs_new(tower::ApiConnection& db, const records::LogicalFunctionRunDB& run,
                                            const RunnableVersion& version,
                                            const records::PhysicalFunctionRunDB& attempt) {
  // The steps are a coroutine lambda so that an early return from any of them still passes the log
  // line below. It captures by reference, and its captures live in the lambda object, so minted
  // has to stay a named local until the await is over.
  auto minted = [&]() -> asio::awaitable<Result<void>> {
    QX_CO_TRY(auto tables, co_await tables_of_function_version(db, version.head));
    const objects::FunctionVersionId heads[] = {version.head};
    QX_CO_TRY(auto paths, co_await function_version_base_paths(db, heads));
    QX_CO_TRY(auto rows,
              mint_physical_table_data_versions(run, version, attempt, tables, base_path_or_root(paths, version.head)));
    if (!rows.empty()) {
      QX_CO_CHECK(co_await insert_physical_table_data_versions(db, rows));
    }
    co_return Result<void>{};
  };
  auto outcome = co_await minted();
  if (!outcome)
    mint_log().error("replay.mint_tdvs_new: error={}", outcome.error());
  co_return outcome;
}

} // namespace qx::runs
