#include "qx/runs/status/physical_runs.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/runs/status/status_locks.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using objects::PhysicalFunctionRunId;
using objects::PhysicalFunctionRunStatus;
using queries::Sql;

queries::Update physical_run_update(const UpdatePhysicalFunctionRunDB& change) {
  queries::Update update = queries::update_of<objects::PhysicalFunctionRunUpdateColumns>();
  for (auto& [column, value] : physical_run_assignments(change))
    update.set(column, std::move(value));
  return update;
}

spdlog::logger& abandon_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::recover_abandon");
  return log;
}

bool in_flight(PhysicalFunctionRunStatus status) {
  return status == PhysicalFunctionRunStatus::Requested || status == PhysicalFunctionRunStatus::Dispatched ||
         status == PhysicalFunctionRunStatus::Running;
}
} // namespace

namespace {
// Sets the column when the field is present.
template <class T>
void set_present(std::vector<std::pair<std::string_view, Sql>>& into, std::string_view column,
                 const std::optional<T>& value) {
  if (value)
    into.emplace_back(column, Sql::value(queries::field_sql_value(*value)));
}
} // namespace

std::vector<std::pair<std::string_view, queries::Sql>>
physical_run_assignments(const UpdatePhysicalFunctionRunDB& change) {
  std::vector<std::pair<std::string_view, Sql>> out;
  set_present(out, "dispatched_on", change.dispatched_on);
  out.emplace_back("started_on", Sql("CASE WHEN ") + Sql::ident("started_on") + " IS NULL THEN " +
                                     Sql::value(queries::field_sql_value(change.started_on)) + " ELSE " +
                                     Sql::ident("started_on") + " END");
  set_present(out, "ended_on", change.ended_on);
  out.emplace_back("status", Sql::value(queries::field_sql_value(change.status)));
  set_present(out, "ended_on_hour_ms", change.ended_on_hour_ms);
  set_present(out, "ended_on_day_ms", change.ended_on_day_ms);
  set_present(out, "ended_on_week_ms", change.ended_on_week_ms);
  set_present(out, "ended_on_month_ms", change.ended_on_month_ms);
  set_present(out, "metric_table_versions", change.metric_table_versions);
  set_present(out, "metric_rows", change.metric_rows);
  set_present(out, "metric_data_bytes", change.metric_data_bytes);
  return out;
}

UpdatePhysicalFunctionRunDBBuilder::UpdatePhysicalFunctionRunDBBuilder() {
  using R = UpdatePhysicalFunctionRunDB;
  default_to(&R::dispatched_on, [] { return std::optional<objects::AtTime>(); });
  default_to(&R::started_on, [] { return std::optional<objects::AtTime>(); });
  default_to(&R::ended_on, [] { return std::optional<objects::AtTime>(); });
  default_to(&R::ended_on_hour_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::ended_on_day_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::ended_on_week_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::ended_on_month_ms, [] { return std::optional<objects::EpochMs>(); });
  default_to(&R::metric_table_versions, [] { return std::optional<objects::TableVersionCount>(); });
  default_to(&R::metric_rows, [] { return std::optional<objects::RowCount>(); });
  default_to(&R::metric_data_bytes, [] { return std::optional<objects::ByteCount>(); });
}

Result<UpdatePhysicalFunctionRunDB> failed_run_end(const objects::AtTime& ended_on) {
  const objects::TimeBuckets buckets = QX_TRY(objects::time_buckets_of(ended_on.value()));
  UpdatePhysicalFunctionRunDBBuilder builder;
  builder.set(&UpdatePhysicalFunctionRunDB::status, PhysicalFunctionRunStatus::Failed);
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on, std::optional(ended_on));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_hour_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.hour_ms))));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_day_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.day_ms))));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_week_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.week_ms))));
  builder.set(&UpdatePhysicalFunctionRunDB::ended_on_month_ms,
              std::optional(QX_TRY(objects::EpochMs::try_from(buckets.month_ms))));
  return builder.build();
}

asio::awaitable<Result<std::uint64_t>>
update_physical_function_runs_chunked(RunsConnection& db, std::span<const PhysicalFunctionRunId> ids,
                                      const UpdatePhysicalFunctionRunDB& change,
                                      std::optional<PhysicalFunctionRunStatus> still_in) {
  if (ids.empty())
    co_return std::uint64_t{0};
  queries::warn_chunked_query("Physical Function Run", ids.size());
  queries::Update prepared = physical_run_update(change);
  if (still_in)
    prepared.where(queries::eq(Sql::ident("status"), Sql::value(queries::field_sql_value(*still_in))));
  // The written values go with a failure.
  const std::vector<objects::Binding> bindings = objects::record_bindings(change);
  std::uint64_t total = 0;
  for (std::span<const PhysicalFunctionRunId> chunk : queries::chunks_of(ids)) {
    std::vector<objects::SqlValue> values;
    values.reserve(chunk.size());
    for (const PhysicalFunctionRunId& id : chunk)
      values.push_back(queries::key_sql_value(id));
    queries::Update update = prepared;
    update.where(queries::in_list(Sql::ident("id"), values));
    QX_CO_TRY(auto statement, update.statement());
    QX_CO_TRY(auto updated, co_await database::execute_of(db, "Update Physical Function Run", statement, bindings));
    total += updated;
  }
  co_return total;
}

namespace {
asio::awaitable<Result<void>> abandon_in_flight_attempts(RunsConnection& db,
                                                         std::span<const records::LogicalFunctionRunDB> runs,
                                                         const objects::AtTime& at) {
  std::vector<objects::LogicalFunctionRunId> requested;
  std::vector<objects::ExecutionId> executions;
  std::set<std::string> seen_executions;
  for (const records::LogicalFunctionRunDB& run : runs) {
    if (run.status != objects::LogicalFunctionRunStatus::Requested)
      continue;
    requested.push_back(run.id);
    if (seen_executions.emplace(run.execution_id.text()).second)
      executions.push_back(run.execution_id);
  }
  if (requested.empty())
    co_return Result<void>{};

  // Which runs are still Requested is decided under their executions' locks, on the runs as they
  // now stand: a caller's list may have been read before a worker's report moved a run on.
  QX_CO_CHECK(co_await lock_executions(db, executions));
  const auto& run_relation = queries::relations::logical_function_runs;
  queries::Select run_select;
  run_select.columns(run_relation.columns).from(run_relation.name);
  const std::span<const objects::LogicalFunctionRunId> requested_ids(requested);
  QX_CO_TRY(auto current, co_await queries::chunked_select(db, run_relation, run_select, requested_ids));
  std::set<std::pair<std::string, std::string>> keys;
  for (const records::LogicalFunctionRunDB& run : current)
    if (run.status == objects::LogicalFunctionRunStatus::Requested)
      keys.emplace(run.execution_id.text(), run.function_id.to_text());
  if (keys.empty())
    co_return Result<void>{};

  const auto& relation = queries::relations::physical_function_runs;
  queries::Select select;
  select.columns(relation.columns).from(relation.name);
  const std::span<const objects::ExecutionId> all(executions);
  QX_CO_TRY(auto attempts, co_await queries::chunked_select(db, relation, select, all));
  std::vector<PhysicalFunctionRunId> abandoned;
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    if (in_flight(attempt.status) &&
        keys.contains({std::string(attempt.execution_id.text()), attempt.function_id.to_text()}))
      abandoned.push_back(attempt.id);
  if (abandoned.empty())
    co_return Result<void>{};

  QX_CO_TRY(auto change, failed_run_end(at));
  QX_CO_CHECK(co_await update_physical_function_runs_chunked(db, abandoned, change));
  abandon_log().debug("execution.recover_abandon: terminalized in-flight PFR(s) of Requested LFR(s) abandoned_count={}",
                      abandoned.size());
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> recover_abandon(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
                                              const objects::AtTime& at) {
  auto abandon = abandon_in_flight_attempts(db, runs, at);
  co_return co_await common::step_span("execution.recover_abandon", "", abandon_log(), std::move(abandon));
}

} // namespace qx::runs
