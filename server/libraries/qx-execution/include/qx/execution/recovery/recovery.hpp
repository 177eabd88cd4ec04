#pragma once
// Worker recovery: once per wake of the recovery loop, compare what the worker runtime runs with
// what the catalog believes in flight, and fail, reschedule, remove or recreate what diverged. Where
// the runtime cannot be observed, attempts stuck in Dispatched, and attempts Running past
// max_running_time, are given up by time alone.
//
// One tick is three pipelines, each in its own transaction, and the runtime calls between them:
// the candidates (a read), the finalize (all its writes commit together) or, without an
// observation, the sweep. The scheduler is woken after the commit.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/bridge/provider.hpp"
#include "qx/error.hpp"
#include "qx/execution/recovery/records.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/queries/daos/recovery.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::common {
struct JwtConfig;
}
namespace qx::storage {
class Storage;
}
namespace qx::execution {
struct InternalServerEndpoint;
} // namespace qx::execution

namespace qx::execution::recovery {

namespace asio = boost::asio;

using SweepService = tower::ContextService<tower::Unit, tower::Unit, tower::ProvideService<const RecoveryConfig>,
                                           tower::TransactionService, tower::SystemScopeService>;
using CandidateService = tower::ContextService<tower::Unit, RecoverySnapshot, tower::ProvideService<>,
                                               tower::ConnectionService, tower::SystemScopeService>;
using FinalizeService = tower::ContextService<RecoveryActions, tower::Unit, tower::ProvideService<>,
                                              tower::TransactionService, tower::SystemScopeService>;

// Each built once at start-up on the catalog's serving pool.
SweepService stale_run_sweep_service(std::shared_ptr<queries::RecoveryPool> pool,
                                     std::shared_ptr<const RecoveryConfig> config);
CandidateService recovery_candidates_service(std::shared_ptr<queries::RecoveryPool> pool);
FinalizeService recovery_finalize_service(std::shared_ptr<queries::RecoveryPool> pool);

// The Dispatched and Running attempts, earliest dispatched first (never dispatched before all, ties
// newest triggered first), each with the worker that names it.
asio::awaitable<Result<std::vector<FnCandidate>>> fn_candidates(tower::ApiConnection& db);

// The attempts that stayed Dispatched past the time-out, by their runs.
struct StaleDispatchedRuns {
  // Requested runs whose attempt went stale, each once.
  std::vector<records::LogicalFunctionRunDB> stuck;
  // Stale attempts of runs that are not Requested, or of no run.
  std::vector<objects::PhysicalFunctionRunId> abandoned;
};

// The attempts Dispatched longer ago than the time-out at `at`, earliest dispatched first, sorted by
// their runs.
asio::awaitable<Result<StaleDispatchedRuns>>
fetch_stale_dispatched_runs(tower::ApiConnection& db, const objects::AtTime& at, const RecoveryConfig& config);

// Fails, at `at`, those of the stale attempts that are still Dispatched; an attempt a callback moved
// on since it was read stays as it is.
asio::awaitable<Result<void>> fail_stale_abandoned_attempts(tower::ApiConnection& db, const objects::AtTime& at,
                                                            std::span<const objects::PhysicalFunctionRunId> abandoned);

// The classification of one tick over its snapshot and observation, capped to
// max_recoveries_per_tick per list, with its summary logged.
ReconcilePlan classify(const RecoverySnapshot& snapshot, std::span<const bridge::ObservedWorkload> observed,
                       const RecoveryConfig& config);

// Where the runtime cannot be observed, the Running attempts started more than max_running_time
// before the snapshot, to be failed with their runs, which are not run again. None without the
// limit; capped to max_recoveries_per_tick.
RecoveryActions running_overdue(const RecoverySnapshot& snapshot, const RecoveryConfig& config);

// How the scheduler starts a cron or stage trigger worker's workload again. Only a runtime with a
// workload observer ever asks for it.
struct TriggerStarts {
  std::function<asio::awaitable<Result<void>>(const bridge::BridgeProviderHandle& bridge,
                                              const records::WorkerDBWithNames& worker, bool supervised)>
      cron;
  std::function<asio::awaitable<Result<void>>(const bridge::BridgeProviderHandle& bridge,
                                              const StageFunctions& functions, const records::WorkerDBWithNames& worker,
                                              bool supervised)>
      stage;
};

// The scheduler's own starts: the workers call back on `endpoint` with tokens signed by `jwt`; a
// stage worker's locations come from `storage`.
TriggerStarts scheduler_trigger_starts(std::shared_ptr<const InternalServerEndpoint> endpoint,
                                       std::shared_ptr<const common::JwtConfig> jwt,
                                       std::shared_ptr<const storage::Storage> storage);

class RecoveryService {
public:
  RecoveryService(SweepService sweep, CandidateService candidates, FinalizeService finalize,
                  bridge::BridgeProviderHandle bridge, std::shared_ptr<functions::SchedulerNotify> notify,
                  std::shared_ptr<const RecoveryConfig> config, TriggerStarts starts);

  // One tick. Fails only when one of its pipelines fails; runtime calls that fail are logged and
  // left to a later tick.
  asio::awaitable<Result<void>> tick() const;

private:
  SweepService sweep_;
  CandidateService candidates_;
  FinalizeService finalize_;
  bridge::BridgeProviderHandle bridge_;
  std::shared_ptr<functions::SchedulerNotify> notify_;
  std::shared_ptr<const RecoveryConfig> config_;
  TriggerStarts starts_;
};

} // namespace qx::execution::recovery
