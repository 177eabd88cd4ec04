// The candidates of one recovery tick: the trigger workers that must have a standing workload, the
// in-flight attempts with their workers, and what recreating a streamer needs. Reads only.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/schema/state_conditions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "recovery_steps.hpp"

namespace qx::execution::recovery {

namespace {

using objects::FunctionVersionId;
using objects::WorkerStatus;
using queries::Sql;

constexpr queries::Relation<records::WorkerDBWithNames> candidate_trigger_workers =
    queries::relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();
constexpr queries::Relation<records::WorkerDB> candidate_run_workers =
    queries::relation<records::WorkerDB, objects::WorkerColumns>();

spdlog::logger& candidates_log() {
  static spdlog::logger& log = common::log_target("qx_services::recovery::layers::candidates");
  return log;
}

template <class T> Sql equals_code(std::string_view column, T value) {
  return queries::eq(Sql::ident(column), Sql::value(queries::field_sql_value(value)));
}

// Enabled trigger workers of the type in one of the statuses, highest id first. A trigger worker has
// no run: said so, the selection reads the workers without one through the index of the workers' runs
// in place of every worker row ever written.
asio::awaitable<Result<std::vector<records::WorkerDBWithNames>>>
trigger_workers(tower::ApiConnection& db, objects::WorkerType type, std::span<const WorkerStatus> statuses) {
  std::vector<Sql> any_status;
  for (WorkerStatus status : statuses)
    any_status.push_back(queries::condition_sql(schema::workers_in_status(status)));
  queries::Select select;
  select.columns(candidate_trigger_workers.columns)
      .from(candidate_trigger_workers.name)
      .where(queries::eq(Sql::ident("worker_enabled"), Sql("true")))
      .where(equals_code("worker_type", type))
      .where(queries::any_of(any_status))
      .where(queries::is_null(Sql::ident("physical_function_run_id")))
      .order_by(Sql::ident("id"), queries::Direction::Desc);
  co_return co_await database::fetch_all_of<records::WorkerDBWithNames>(db, candidate_trigger_workers.entity,
                                                                        select.statement());
}

// A failed cron worker still stands for a schedule; a failed stage worker does not.
constexpr WorkerStatus cron_statuses[] = {WorkerStatus::Requested, WorkerStatus::Running, WorkerStatus::Done,
                                          WorkerStatus::Failed};
constexpr WorkerStatus stage_statuses[] = {WorkerStatus::Requested, WorkerStatus::Running, WorkerStatus::Done};

using CurrentTriggerVersions = std::unordered_set<FunctionVersionId>;

// The trigger workers' versions that are still the current version of their function.
asio::awaitable<Result<CurrentTriggerVersions>>
current_trigger_versions(tower::ApiConnection& db, std::span<const records::WorkerDBWithNames> cron,
                         std::span<const records::WorkerDBWithNames> stage) {
  std::vector<FunctionVersionId> versions;
  CurrentTriggerVersions seen;
  auto collect = [&](std::span<const records::WorkerDBWithNames> workers) {
    for (const records::WorkerDBWithNames& worker : workers)
      if (seen.insert(worker.function_version_id).second)
        versions.push_back(worker.function_version_id);
  };
  collect(cron);
  collect(stage);
  CurrentTriggerVersions current;
  if (versions.empty())
    co_return current;
  const auto& relation = queries::relations::functions_current;
  queries::Select select;
  select.columns(relation.columns).from(relation.name);
  const std::span<const FunctionVersionId> keys(versions);
  QX_CO_TRY(auto rows, co_await queries::chunked_select(db, relation, select, keys));
  for (const records::FunctionDB& row : rows)
    current.insert(row.id);
  co_return current;
}

// Plain functions build the statements: a braced list inside a coroutine trips the compiler.
queries::Select in_flight_attempts_select() {
  const auto& relation = queries::relations::physical_function_runs;
  queries::Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(queries::any_of({equals_code("status", objects::PhysicalFunctionRunStatus::Dispatched),
                              equals_code("status", objects::PhysicalFunctionRunStatus::Running)}))
      .order_by(Sql::ident("triggered_on"), queries::Direction::Desc);
  return select;
}

queries::Select stage_functions_select(std::span<const objects::SqlValue> ids) {
  queries::Select select;
  for (std::string_view column : queries::relations::functions.columns)
    select.column(Sql::column("functions", column));
  select.column(
      queries::call("COALESCE", {Sql::column("bundles", "base_path"), Sql::column("functions", "stage_base_path")}),
      "bundle_base_path");
  queries::from_relation<objects::FunctionColumns>(select)
      .join(queries::JoinKind::Left, "bundles",
            queries::eq(Sql::column("bundles", "id"), Sql::column("functions", "bundle_id")))
      .where(queries::in_list(Sql::column("functions", "id"), ids));
  return select;
}

} // namespace

asio::awaitable<Result<std::vector<FnCandidate>>> fn_candidates(tower::ApiConnection& db) {
  const auto& relation = queries::relations::physical_function_runs;
  const queries::SqlStatement statement = in_flight_attempts_select().statement();
  auto fetch = database::fetch_all_of<records::PhysicalFunctionRunDB>(db, relation.entity, statement);
  // The attempts in flight are few among every attempt the catalog holds: read through the index of
  // their status, whatever the statistics say (a plan made from those of a catalog whose attempts all
  // ended scans every attempt on every tick).
  QX_CO_TRY(auto attempts, co_await database::on_generic_plan_by_index(db, std::move(fetch)));
  std::vector<FnCandidate> out;
  if (attempts.empty())
    co_return out;
  std::stable_sort(attempts.begin(), attempts.end(),
                   [](const records::PhysicalFunctionRunDB& a, const records::PhysicalFunctionRunDB& b) {
                     return a.dispatched_on < b.dispatched_on; // an absent time sorts first
                   });

  std::vector<objects::PhysicalFunctionRunId> ids;
  ids.reserve(attempts.size());
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    ids.push_back(attempt.id);
  queries::Select workers;
  workers.columns(candidate_run_workers.columns)
      .from(candidate_run_workers.name)
      .order_by(Sql::ident("id"), queries::Direction::Desc);
  const std::span<const objects::PhysicalFunctionRunId> keys(ids);
  QX_CO_TRY(auto rows, co_await queries::chunked_select(db, candidate_run_workers, workers, keys));
  std::unordered_map<objects::PhysicalFunctionRunId, objects::WorkerId> worker_of;
  for (const records::WorkerDB& worker : rows)
    if (worker.physical_function_run_id)
      worker_of.insert_or_assign(*worker.physical_function_run_id, worker.id);

  out.reserve(attempts.size());
  for (records::PhysicalFunctionRunDB& attempt : attempts) {
    std::optional<objects::WorkerId> worker;
    if (auto found = worker_of.find(attempt.id); found != worker_of.end())
      worker = found->second;
    out.push_back(FnCandidate{std::move(attempt), std::move(worker)});
  }
  co_return out;
}

namespace {

// The stage workers' function versions with the base path of their bundle (the version's own stage
// path when it has no bundle row).
asio::awaitable<Result<StageFunctions>> stage_functions(tower::ApiConnection& db,
                                                        std::span<const records::WorkerDBWithNames> stage) {
  StageFunctions out;
  if (stage.empty())
    co_return out;
  std::vector<objects::SqlValue> ids;
  ids.reserve(stage.size());
  for (const records::WorkerDBWithNames& worker : stage)
    ids.push_back(queries::key_sql_value(worker.function_version_id));
  const auto& functions = queries::relations::functions;
  queries::warn_chunked_query(functions.entity, ids.size());
  for (std::span<const objects::SqlValue> chunk : queries::chunks_of(std::span<const objects::SqlValue>(ids))) {
    const queries::Select select = stage_functions_select(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<records::FunctionDBWithBundlePath>(db, functions.entity,
                                                                                            select.statement()));
    for (records::FunctionDBWithBundlePath& row : rows) {
      const FunctionVersionId id = row.id;
      out.insert_or_assign(id, std::move(row));
    }
  }
  co_return out;
}

std::vector<records::WorkerDBWithNames> current_only(std::span<const records::WorkerDBWithNames> workers,
                                                     const CurrentTriggerVersions& current) {
  std::vector<records::WorkerDBWithNames> out;
  for (const records::WorkerDBWithNames& worker : workers)
    if (current.contains(worker.function_version_id))
      out.push_back(worker);
  return out;
}

asio::awaitable<Result<RecoverySnapshot>> recovery_candidates(CandidateService::Ctx& ctx) {
  const objects::AtTime at = recovery_at_time();
  tower::ApiConnection& db = *ctx.connection;
  QX_CO_TRY(auto cron_candidates, co_await trigger_workers(db, objects::WorkerType::CronTrigger, cron_statuses));
  QX_CO_TRY(auto stage_candidates, co_await trigger_workers(db, objects::WorkerType::StageTrigger, stage_statuses));
  QX_CO_TRY(auto current, co_await current_trigger_versions(db, cron_candidates, stage_candidates));
  auto read_attempts = fn_candidates(db);
  QX_CO_TRY(auto attempts,
            co_await common::step_span("recovery.fn_candidates", "", candidates_log(), std::move(read_attempts)));
  QX_CO_TRY(auto functions, co_await stage_functions(db, stage_candidates));
  co_return RecoverySnapshot{current_only(cron_candidates, current), current_only(stage_candidates, current),
                             std::move(attempts), std::move(functions), at};
}

} // namespace

CandidateService recovery_candidates_service(std::shared_ptr<database::ServingPool> pool) {
  return CandidateService(std::move(pool), recovery_candidates);
}

} // namespace qx::execution::recovery

QX_SERVICE_ENVELOPE(qx::execution::recovery::CandidateService);
