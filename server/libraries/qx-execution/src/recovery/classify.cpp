// The decisions of one recovery tick: which in-flight attempts to fail or recover, which trigger
// workloads to recreate or restart, which workloads nothing owns. Pure: from the snapshot, the
// observation and the timings only.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "recovery_steps.hpp"

namespace qx::execution::recovery {

namespace {

using bridge::ObservedWorkload;
using bridge::WorkloadKind;
using bridge::WorkloadPhase;
using objects::AtTime;

// Uses the same log target as the finalize pipeline, so a filter on that target covers both the
// decisions and their outcome.
spdlog::logger& classify_log() {
  static spdlog::logger& log = common::log_target("qx_services::recovery::layers::reconcile");
  return log;
}

// The limits of one tick, each measured back from the snapshot's time.
struct TickLimits {
  // With a grace of 60 seconds and a snapshot at 12:00:00 this is 11:59:00. An attempt dispatched
  // at 11:58:30 is past it; one dispatched at exactly 11:59:00 is not, since the comparisons are
  // strict.
  AtTime grace;
  AtTime pre_running;
  AtTime completion;
  // Empty when no maximum running time is configured, which turns that check off.
  std::optional<AtTime> running;
};

TickLimits limits_of(const AtTime& now, const RecoveryConfig& config) {
  TickLimits limits{time_before(now, config.dispatch_grace), time_before(now, config.max_pre_running_time),
                    time_before(now, config.max_completion_time), std::nullopt};
  if (config.max_running_time)
    limits.running = time_before(now, *config.max_running_time);
  return limits;
}

// The two tests differ only for a missing time: here it is never overdue, while absent_or_older
// treats it as overdue. Choosing between them decides what happens to a workload that reports no
// phase time.
bool older(const std::optional<AtTime>& time, const AtTime& limit) { return time && *time < limit; }
bool absent_or_older(const std::optional<AtTime>& time, const AtTime& limit) { return !time || *time < limit; }

// One workload per worker: the first seen, unless a later one is a cron workload and it is not.
using WorkloadIndex = std::unordered_map<objects::WorkerId, const ObservedWorkload*>;

// The index stores pointers into `observed`, so that storage must outlive it and stay unchanged.
WorkloadIndex index_workloads(std::span<const ObservedWorkload> observed) {
  WorkloadIndex index;
  for (const ObservedWorkload& workload : observed) {
    auto [at, inserted] = index.try_emplace(workload.worker_id, &workload);
    // For one worker seen as non-cron A, cron B, cron C, the entry starts at A, moves to B and
    // stays there.
    if (!inserted && workload.kind == WorkloadKind::Cron && at->second->kind != WorkloadKind::Cron)
      at->second = &workload;
  }
  return index;
}

// Null covers both an attempt with no worker and a worker with no observed workload; callers treat
// the two alike.
const ObservedWorkload* workload_of(const WorkloadIndex& index, const std::optional<objects::WorkerId>& worker) {
  if (!worker)
    return nullptr;
  auto found = index.find(*worker);
  return found == index.end() ? nullptr : found->second;
}

// Judges one attempt by its workload's phase, and an empty result means leave it alone this tick.
// The last two arguments of `action` say whether to remove the workload and whether the logical
// run should be run again instead of failed.
std::optional<FnAction> classify_attempt(const FnCandidate& candidate, const ObservedWorkload* w,
                                         const TickLimits& limits) {
  const records::PhysicalFunctionRunDB& run = candidate.run;
  // False when dispatched_on is absent, so an attempt with no dispatch time is never given up
  // through the checks that rest on `late`.
  const bool late = older(run.dispatched_on, limits.grace);
  // `w` is dereferenced only when `remove` is true, so the branch without a workload must pass
  // false. The logical run is left unset here; finalize looks it up afresh under its locks.
  auto action = [&](std::string reason, bool remove, bool recover) {
    return FnAction{
        run.id, candidate.worker_id, std::nullopt, std::move(reason), remove ? std::optional(w->ref()) : std::nullopt,
        recover};
  };
  // Within the grace the workload may simply not be visible yet, so a missing one counts only once
  // the dispatch is late.
  if (w == nullptr) {
    if (late)
      return action("function workload missing", false, true);
    return std::nullopt;
  }
  switch (w->phase) {
  case WorkloadPhase::Pending:
    if (run.status == objects::PhysicalFunctionRunStatus::Dispatched) {
      // Both conditions must hold: the dispatch is past the grace, and the workload has been
      // pending too long or gives no phase time.
      if (late && absent_or_older(w->phase_time, limits.pre_running))
        return action("exceeded max pre-running time", true, true);
    } else if (run.status == objects::PhysicalFunctionRunStatus::Running) {
      // Time is counted from started_on, and the run is failed for good, not sent back to be run
      // again.
      if (limits.running && older(run.started_on, *limits.running))
        return action("exceeded max running time", true, false);
    }
    return std::nullopt;
  case WorkloadPhase::Running:
    if (late && absent_or_older(w->phase_time, limits.completion))
      return action("exceeded max completion time", true, true);
    return std::nullopt;
  case WorkloadPhase::Succeeded:
    // The end time is preferred, with the dispatch time as the fallback. With a completion limit
    // of 300 seconds, a workload that ended 200 seconds ago still gets time for its callback, and
    // one that ended 400 seconds ago is recovered.
    if (w->end_time ? *w->end_time < limits.completion : older(run.dispatched_on, limits.completion))
      return action("workload succeeded without callback", false, true);
    return std::nullopt;
  case WorkloadPhase::Failed:
    // Failure waits only for the shorter check against the grace, which leaves room for the
    // worker's own report. The workload's message, when there is one, becomes the reason.
    if (w->end_time ? *w->end_time < limits.grace : late)
      return action(w->message.value_or("function workload failed"), false, false);
    return std::nullopt;
  case WorkloadPhase::Unknown:
    // Uses `older`, not absent_or_older: without a phase time there is no telling how long the
    // state has been unknown, so nothing is done.
    if (late && older(w->phase_time, limits.grace))
      return action("workload state unknown", true, true);
    return std::nullopt;
  case WorkloadPhase::Standing: return std::nullopt;
  }
  return std::nullopt;
}

// Finished phases restart at once because a stage trigger has to keep standing, and Pending or
// Unknown must first outlast a limit.
bool stage_needs_restart(const ObservedWorkload& w, const TickLimits& limits) {
  switch (w.phase) {
  case WorkloadPhase::Pending: return absent_or_older(w.phase_time, limits.pre_running);
  case WorkloadPhase::Running:
  case WorkloadPhase::Standing: return false;
  case WorkloadPhase::Succeeded:
  case WorkloadPhase::Failed: return true;
  case WorkloadPhase::Unknown: return older(w.phase_time, limits.grace);
  }
  return false;
}

// Keeps the first `cap` entries, so the list's order is its priority: 120 entries under a cap of
// 50 leave the first 50. A cap of 0 empties the list.
template <class T> void cap_list(std::vector<T>& list, std::string_view name, std::uint64_t cap) {
  if (list.size() > cap) {
    classify_log().warn("recovery.classify: capped; the remainder recovers next tick list={} total={} cap={}", name,
                        list.size(), cap);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(cap), list.end());
  }
}

} // namespace

ReconcilePlan classify(const RecoverySnapshot& snapshot, std::span<const ObservedWorkload> observed,
                       const RecoveryConfig& config) {
  const TickLimits limits = limits_of(snapshot.now, config);
  const WorkloadIndex index = index_workloads(observed);
  ReconcilePlan plan;

  for (const FnCandidate& candidate : snapshot.fn_candidates)
    if (auto action = classify_attempt(candidate, workload_of(index, candidate.worker_id), limits))
      plan.fn_actions.push_back(std::move(*action));
  // Presence alone decides for cron triggers; the phase of an existing workload is not looked at.
  for (const records::WorkerDBWithNames& worker : snapshot.cron_triggers)
    if (!index.contains(worker.id))
      plan.cron_recreates.push_back(worker);
  for (const records::WorkerDBWithNames& worker : snapshot.stage_triggers) {
    const ObservedWorkload* w = workload_of(index, worker.id);
    if (w == nullptr)
      plan.stage_recreates.push_back(worker);
    else if (stage_needs_restart(*w, limits))
      plan.stage_restarts.push_back(StageRestart{worker.id, w->ref()});
  }

  // Ownership is built from the whole snapshot, before any cap, so a worker whose action is cut
  // this tick still protects its workload from the orphan pass.
  std::unordered_set<objects::WorkerId> owned;
  for (const FnCandidate& candidate : snapshot.fn_candidates)
    if (candidate.worker_id)
      owned.insert(*candidate.worker_id);
  for (auto triggers : {&snapshot.cron_triggers, &snapshot.stage_triggers})
    for (const records::WorkerDBWithNames& worker : *triggers)
      owned.insert(worker.id);
  // Finished workloads are left alone, and a live one must be past the grace, or have no phase
  // time, before it is removed. The grace spares a workload whose worker was recorded after the
  // snapshot was read.
  for (const ObservedWorkload& workload : observed)
    if (!owned.contains(workload.worker_id) && workload.phase != WorkloadPhase::Succeeded &&
        workload.phase != WorkloadPhase::Failed && absent_or_older(workload.phase_time, limits.grace))
      plan.orphan_removals.push_back(workload.ref());

  // The cap applies to each list separately, so one tick can carry up to five times this number.
  const std::uint64_t cap = config.max_recoveries_per_tick;
  cap_list(plan.fn_actions, "fn_actions", cap);
  cap_list(plan.cron_recreates, "cron_recreates", cap);
  cap_list(plan.stage_recreates, "stage_recreates", cap);
  cap_list(plan.stage_restarts, "stage_restarts", cap);
  cap_list(plan.orphan_removals, "orphan_removals", cap);
  if (!plan.fn_actions.empty() || !plan.cron_recreates.empty() || !plan.stage_recreates.empty() ||
      !plan.stage_restarts.empty() || !plan.orphan_removals.empty())
    classify_log().debug("recovery.classify: divergence found fn_actions={} cron_recreates={} stage_recreates={} "
                         "stage_restarts={} orphan_removals={}",
                         plan.fn_actions.size(), plan.cron_recreates.size(), plan.stage_recreates.size(),
                         plan.stage_restarts.size(), plan.orphan_removals.size());
  return plan;
}

// Applies the running-time limit from the database records alone, without observed workloads. The
// actions therefore carry no workload to remove, and like the matching check in classify_attempt
// they do not ask for a rerun.
RecoveryActions running_overdue(const RecoverySnapshot& snapshot, const RecoveryConfig& config) {
  RecoveryActions out;
  if (!config.max_running_time)
    return out;
  const AtTime limit = time_before(snapshot.now, *config.max_running_time);
  for (const FnCandidate& candidate : snapshot.fn_candidates) {
    const records::PhysicalFunctionRunDB& run = candidate.run;
    if (run.status == objects::PhysicalFunctionRunStatus::Running && older(run.started_on, limit))
      out.actions.push_back(
          FnAction{run.id, candidate.worker_id, std::nullopt, "exceeded max running time", std::nullopt, false});
  }
  cap_list(out.actions, "fn_actions", config.max_recoveries_per_tick);
  return out;
}

} // namespace qx::execution::recovery
