#pragma once
// What one recovery tick reads, decides and hands on: the timings it judges by, the snapshot of
// in-flight attempts and standing trigger workers, and the plan of removals, failures and
// recreations. Nothing here outlives the tick.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qx/bridge/workloads.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::storage {
struct Config;
}

namespace qx::execution::recovery {

// The timings and the cap of recovery, read once at start-up.
struct RecoveryConfig {
  // Absent: no attempt is ever judged to run too long.
  std::optional<std::chrono::seconds> max_running_time;
  std::uint64_t max_recoveries_per_tick = 50;
  std::chrono::seconds check_frequency{60};
  std::chrono::seconds recovery_tick_timeout{60};
  // How long an attempt may stay Dispatched when workloads cannot be observed.
  std::chrono::seconds stuck_requested_timeout{1800};
  // How old a dispatched attempt must be before its workload is judged at all.
  std::chrono::seconds dispatch_grace{120};
  std::chrono::seconds max_pre_running_time{600};
  std::chrono::seconds max_completion_time{600};
};

// From the resolved server configuration, whose values of zero or less already are the defaults.
RecoveryConfig recovery_config_of(const storage::Config& config);

// An in-flight attempt and the worker that runs it, when a worker row names it.
struct FnCandidate {
  records::PhysicalFunctionRunDB run;
  std::optional<objects::WorkerId> worker_id;
};

// What recreating a streamer needs, by function version.
using StageFunctions = std::map<objects::FunctionVersionId, records::FunctionDBWithBundlePath>;

struct RecoverySnapshot {
  // Current-version cron and stage trigger workers that must have a workload, highest id first.
  std::vector<records::WorkerDBWithNames> cron_triggers;
  std::vector<records::WorkerDBWithNames> stage_triggers;
  // Dispatched or Running attempts, earliest dispatched first (never dispatched before all).
  std::vector<FnCandidate> fn_candidates;
  StageFunctions stage_functions;
  objects::AtTime now;
};

// One attempt to fail, and whether its logical run is to run again.
struct FnAction {
  objects::PhysicalFunctionRunId function_run_id;
  std::optional<objects::WorkerId> worker_id;
  // Filled only when the actions are finalized, from the catalog as it then stands.
  std::optional<records::LogicalFunctionRunDB> logical_run;
  std::string reason;
  // Removed before the attempt is failed.
  std::optional<bridge::WorkloadRef> workload;
  bool recover = false;
};

// The request of the finalize pipeline.
struct RecoveryActions {
  std::vector<FnAction> actions;
};

struct StageRestart {
  objects::WorkerId worker_id;
  bridge::WorkloadRef workload;
};

// What one tick decided, list by list.
struct ReconcilePlan {
  std::vector<FnAction> fn_actions;
  std::vector<records::WorkerDBWithNames> cron_recreates;
  std::vector<records::WorkerDBWithNames> stage_recreates;
  std::vector<StageRestart> stage_restarts;
  std::vector<bridge::WorkloadRef> orphan_removals;
};

} // namespace qx::execution::recovery
