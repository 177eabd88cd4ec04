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
#include "qx/execution/recovery/recovery.hpp"
#include "qx/queries/daos/recovery.hpp"
#include "qx/tower/service_envelope.hpp"
#include "recovery_steps.hpp"

namespace qx::execution::recovery {

namespace {

using objects::FunctionVersionId;
using objects::WorkerStatus;

// The function-local static looks the logger up on the first call, and later calls reuse the same
// reference.
spdlog::logger& candidates_log() {
  static spdlog::logger& log = common::log_target("qx_services::recovery::layers::candidates");
  return log;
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
  // The set answers whether a version was met before, while the vector keeps each version once, in
  // first-seen order, as the list for the query. Workers on versions A, B, A give the list A, B.
  std::vector<FunctionVersionId> versions;
  CurrentTriggerVersions seen;
  auto collect = [&](std::span<const records::WorkerDBWithNames> workers) {
    for (const records::WorkerDBWithNames& worker : workers)
      if (seen.insert(worker.function_version_id).second)
        versions.push_back(worker.function_version_id);
  };
  // Both lists go through the same `seen`, so a version shared by a cron and a stage worker is
  // asked for once.
  collect(cron);
  collect(stage);
  CurrentTriggerVersions current;
  // With no trigger workers there is nothing to ask, and the empty set makes current_only keep
  // nothing.
  if (versions.empty())
    co_return current;
  QX_CO_TRY(auto rows, co_await queries::current_function_versions(db, versions));
  for (const FunctionVersionId& id : rows)
    current.insert(id);
  co_return current;
}

} // namespace

// Pairs each in-flight attempt with the worker that carries it, longest-dispatched first. An
// attempt without a worker row is still returned, with an empty worker id, and classify then
// treats its workload as missing.
asio::awaitable<Result<std::vector<FnCandidate>>> fn_candidates(tower::ApiConnection& db) {
  QX_CO_TRY(auto attempts, co_await queries::in_flight_attempts(db));
  std::vector<FnCandidate> out;
  if (attempts.empty())
    co_return out;
  // The order matters beyond this function: classify walks the candidates in sequence and cuts its
  // action list from the end, so under a cap the attempts dispatched earliest are handled first.
  // The stable sort keeps the query's order among equal times.
  std::stable_sort(attempts.begin(), attempts.end(),
                   [](const records::PhysicalFunctionRunDB& a, const records::PhysicalFunctionRunDB& b) {
                     return a.dispatched_on < b.dispatched_on; // an absent time sorts first
                   });

  std::vector<objects::PhysicalFunctionRunId> ids;
  ids.reserve(attempts.size());
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    ids.push_back(attempt.id);
  QX_CO_TRY(auto rows, co_await queries::attempts_workers(db, ids));
  // Maps attempt to worker. Should two worker rows name the same attempt, the later row replaces
  // the earlier; rows without an attempt are skipped.
  std::unordered_map<objects::PhysicalFunctionRunId, objects::WorkerId> worker_of;
  for (const records::WorkerDB& worker : rows)
    if (worker.physical_function_run_id)
      worker_of.insert_or_assign(*worker.physical_function_run_id, worker.id);

  out.reserve(attempts.size());
  // The loop variable is a mutable reference because the attempt is moved into its candidate. The
  // lookup by `attempt.id` therefore has to come before the move.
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
  std::vector<FunctionVersionId> versions;
  versions.reserve(stage.size());
  for (const records::WorkerDBWithNames& worker : stage)
    versions.push_back(worker.function_version_id);
  // Two stage workers may share a version, so the list can hold repeats; the map below still ends
  // with one entry for each version.
  QX_CO_TRY(auto rows, co_await queries::functions_with_bundle_path(db, versions));
  for (records::FunctionDBWithBundlePath& row : rows) {
    // The id is copied out first because the next line moves the row that holds it.
    const FunctionVersionId id = row.id;
    out.insert_or_assign(id, std::move(row));
  }
  co_return out;
}

// Copies the workers whose version is in `current`, in their original order, and leaves the input
// list as it was.
std::vector<records::WorkerDBWithNames> current_only(std::span<const records::WorkerDBWithNames> workers,
                                                     const CurrentTriggerVersions& current) {
  std::vector<records::WorkerDBWithNames> out;
  for (const records::WorkerDBWithNames& worker : workers)
    if (current.contains(worker.function_version_id))
      out.push_back(worker);
  return out;
}

// Builds the snapshot that classify works from. Any failing query ends the tick's read with its
// error, so a partial snapshot is never returned. That matters because a worker absent from the
// snapshot counts as owning nothing, and its workloads could be removed.
asio::awaitable<Result<RecoverySnapshot>> recovery_candidates(CandidateService::Ctx& ctx) {
  // Taken before the first query, so every limit is measured from one instant that precedes the
  // reads.
  const objects::AtTime at = recovery_at_time();
  tower::ApiConnection& db = *ctx.connection;
  QX_CO_TRY(auto cron_candidates,
            co_await queries::enabled_trigger_workers(db, objects::WorkerType::CronTrigger, cron_statuses));
  QX_CO_TRY(auto stage_candidates,
            co_await queries::enabled_trigger_workers(db, objects::WorkerType::StageTrigger, stage_statuses));
  QX_CO_TRY(auto current, co_await current_trigger_versions(db, cron_candidates, stage_candidates));
  // The awaitable does not start running until it is awaited, so the queries inside it run within
  // the span and not before it.
  auto read_attempts = fn_candidates(db);
  QX_CO_TRY(auto attempts,
            co_await common::step_span("recovery.fn_candidates", "", candidates_log(), std::move(read_attempts)));
  // Looked up for all stage candidates, including those filtered out below, so the map may hold
  // versions that no kept trigger uses.
  QX_CO_TRY(auto functions, co_await stage_functions(db, stage_candidates));
  // Dropping a trigger whose version is no longer current has two effects in classify: it is not
  // recreated or restarted, and its worker stops counting as an owner, so a workload it still has
  // can be removed as an orphan.
  co_return RecoverySnapshot{current_only(cron_candidates, current), current_only(stage_candidates, current),
                             std::move(attempts), std::move(functions), at};
}

} // namespace

CandidateService recovery_candidates_service(std::shared_ptr<queries::RecoveryPool> pool) {
  return CandidateService(std::move(pool), recovery_candidates);
}

} // namespace qx::execution::recovery

QX_SERVICE_ENVELOPE(qx::execution::recovery::CandidateService);
