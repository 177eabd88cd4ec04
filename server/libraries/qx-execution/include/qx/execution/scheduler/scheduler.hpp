#pragma once
// The request and dispatch ticks of the scheduler. A request tick, in one transaction, takes the
// logical function runs that are ready (read just before, without locks), mints their attempts,
// creates their function-runner workers and request messages, gives workers to the attempts still
// waiting for one, and wakes the dispatch loop once committed (and its own loop again when a fetch
// came back full); the messages are put into the queue, locked, after the commit. A dispatch tick
// hands each locked message over to the worker runtime or rolls it back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qx/bridge/queue.hpp"
#include "qx/common/tokens.hpp"
#include "qx/error.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/runs/logical/dispatch_mint.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::bridge {
class BridgeProvider;
}
namespace qx::storage {
class Storage;
}

namespace qx::execution {

namespace asio = boost::asio;

// The scheduler's settings, read once at start-up.
struct SchedulerConfig {
  // The most runs each fetch of a request tick takes.
  std::uint64_t max_functions_per_tick = 50;
  std::chrono::milliseconds check_frequency{60000};
  std::chrono::milliseconds tick_timeout{10000};
};

// The authority ("host:port") at which workers reach the internal API.
struct InternalServerEndpoint {
  std::string authority;
};

// Set by a fetch of a request tick that came back full: the backlog continues in another tick at
// once, without waiting for the timer.
struct DispatchSaturated {
  bool value = false;
};

// The runs a request tick takes, read before the tick takes the writer: the read walks the waiting
// runs in trigger order up to the ready ones (every one of them while a fan-out waits for its
// producer: a second among 100,000), and nothing in it needs the transaction. The tick takes them
// again under its locks, as they stand by then; a run that became ready meanwhile was made so by a
// commit whose wake-up brings the next tick.
struct ReadyCandidates {
  std::vector<objects::LogicalFunctionRunId> ids;
  // Whether the read looked at every waiting run.
  bool every_run = true;
  // Runs the read looked at by their ids that may be ready and were not given to the tick (a tick's
  // worth was found before them): the next read looks at them again.
  std::vector<objects::LogicalFunctionRunId> left;
  // Where the walk of the waiting runs in trigger order stopped, when it stopped at a tick's worth:
  // every waiting run triggered before this time that the read did not give to the tick was blocked.
  std::optional<objects::TriggeredOn> walk_from;
};

// The runs a read looks at: every waiting run, or only the consumers of runs ended Done, the runs of
// new executions and the candidates of the read before (which a tick may have left), by their ids,
// and, when the read before stopped its walk at a tick's worth, the waiting runs triggered from where
// it stopped. More of them than a few ticks take make it read every waiting run: a walk of them all
// costs no more then.
struct ReadyRunsScope {
  bool every_run = true;
  std::vector<objects::LogicalFunctionRunId> done;
  std::vector<objects::ExecutionId> executions;
  std::vector<objects::LogicalFunctionRunId> carried;
  std::optional<objects::TriggeredOn> walk_from;
};

using ReadyRunsReadService =
    tower::ContextService<ReadyRunsScope, ReadyCandidates, tower::ProvideService<const SchedulerConfig>,
                          tower::ConnectionService, tower::SystemScopeService>;

// What the request loop keeps between its reads of the ready runs. A read of every waiting run costs
// about 10 us for each run that waits blocked, while a worker's Done report can make ready only the
// runs that read its run's tables, and a new execution only its own runs: a read after reports and
// executions alone looks at those and at the candidates of the read before. A read that found a tick's worth goes on
// after the tick where it stopped: the runs it walked past were blocked, and those it looked at by their ids are looked
// at again. Any other wake reads every waiting run, and
// so does any read once the last full one is older than ten times its own length (or the check frequency, when that is
// shorter): a run made ready by anything else is found within that time, and a wake is left for it after a narrower
// read. While the waiting runs are few, every read is a full one.
class ReadyRunsMemory {
public:
  using Clock = std::chrono::steady_clock;
  ReadyRunsMemory(std::shared_ptr<functions::SchedulerNotify> notify, std::chrono::milliseconds check_frequency);
  ~ReadyRunsMemory();
  ReadyRunsMemory(const ReadyRunsMemory&) = delete;
  ReadyRunsMemory& operator=(const ReadyRunsMemory&) = delete;

  // The scope of the read about to start at `now`, from the wakes since the last one (every waiting
  // run when the read before never recorded what it found: cancelled with its tick).
  ReadyRunsScope next_scope(Clock::time_point now);
  // What a read that ran from `started` to `ended` found, or null when it failed (the next read is
  // then a full one). A narrower read leaves a wake, on `executor`, for when the next full read is due.
  void record(const ReadyCandidates* found, Clock::time_point started, Clock::time_point ended,
              const asio::any_io_executor& executor);

private:
  std::shared_ptr<functions::SchedulerNotify> notify_;
  std::chrono::milliseconds check_frequency_;
  std::optional<Clock::time_point> full_due_; // none before the first full read, or after a failed read
  bool reading_ = false;                      // a scope was given and its read not yet recorded
  std::vector<objects::LogicalFunctionRunId> carried_;
  std::optional<objects::TriggeredOn> walk_from_; // where the last read's walk stopped at a tick's worth
  std::unique_ptr<asio::steady_timer> due_wake_;
};

using RequestTickService = tower::ContextService<
    ReadyCandidates, tower::Unit,
    tower::ProvideService<storage::Storage, bridge::BridgeProvider, const InternalServerEndpoint,
                          functions::SchedulerNotify, const common::JwtConfig, const SchedulerConfig>,
    tower::TransactionService, tower::SystemScopeService>;
using RequestTickCtx = RequestTickService::Ctx;

// The messages a dispatch tick hands over. They are listed before the tick takes the writer: reading
// and parsing their files is the longest part of a tick, and nothing in it needs the transaction.
struct LockedMessages {
  std::vector<bridge::QueuedMessage> messages;
};
using DispatchTickService =
    tower::ContextService<LockedMessages, tower::Unit, tower::ProvideService<bridge::BridgeProvider>,
                          tower::TransactionService, tower::SystemScopeService>;

// The ready runs' read on the read-only serving pool; the ticks on the read-write one. They share
// nothing but their provided values.
ReadyRunsReadService ready_runs_read_service(std::shared_ptr<queries::SchedulerPool> pool,
                                             std::shared_ptr<const SchedulerConfig> config);
RequestTickService request_tick_service(std::shared_ptr<queries::SchedulerPool> pool,
                                        std::shared_ptr<storage::Storage> storage,
                                        std::shared_ptr<bridge::BridgeProvider> bridge,
                                        std::shared_ptr<const InternalServerEndpoint> endpoint,
                                        std::shared_ptr<functions::SchedulerNotify> notify,
                                        std::shared_ptr<const common::JwtConfig> jwt,
                                        std::shared_ptr<const SchedulerConfig> config);
DispatchTickService dispatch_tick_service(std::shared_ptr<queries::SchedulerPool> pool,
                                          std::shared_ptr<bridge::BridgeProvider> bridge);

// --- Steps of the request tick, in the order they run ----------------------------------------

// The one "now" of the tick.
objects::AtTime dispatch_at_time();

// The ids of the logical runs in Scheduled or ReScheduled whose inputs block nothing at the time,
// oldest trigger first, at most the configured number: the tick's candidates, read without locks.
asio::awaitable<Result<ReadyCandidates>> read_ready_runs(tower::ApiConnection& db, const objects::AtTime& at,
                                                         const SchedulerConfig& config);

// The candidates that are still ready at the tick's time, oldest trigger first, each held for the
// tick (one being changed right now is left to the next tick); a full batch sets the flag. A
// candidate no longer ready was changed by a write whose commit wakes the scheduler again.
asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
fetch_lfr_to_dispatch(tower::ApiConnection& db, const objects::AtTime& at, const SchedulerConfig& config,
                      std::span<const objects::LogicalFunctionRunId> candidates, DispatchSaturated& saturated);

// The minted attempts with what their workers need, newest attempt first.
asio::awaitable<Result<std::vector<records::PhysicalFunctionRunToExecute>>>
enrich_minted_dispatch(tower::ApiConnection& db, const std::vector<runs::MintedDispatch>& minted);

// What creating workers takes from the tick.
struct WorkerCreation {
  bridge::BridgeProvider& bridge;
  std::shared_ptr<bridge::BridgeProvider> bridge_handle;
  const storage::Storage& storage;
  const InternalServerEndpoint& endpoint;
  const common::JwtConfig& jwt;
  const objects::AtTime& at;
};

// One worker row and request message per run, in run order; a run whose callback or input cannot be
// built is skipped with a warning and tried again by every later tick. What a failed input build
// wrote is undone. The put of each message is queued to run after the commit.
asio::awaitable<Result<std::vector<records::WorkerDB>>>
create_function_runner_workers(tower::ApiConnection& db, const WorkerCreation& creation,
                               const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                               tower::PostCommitActions& post_commit);

// Logical runs to Requested; the attempts that got a worker to Dispatched at the time.
asio::awaitable<Result<void>> requested_lfrs(tower::ApiConnection& db, const std::vector<runs::MintedDispatch>& minted);
asio::awaitable<Result<void>> dispatched_pfrs(tower::ApiConnection& db, const std::vector<records::WorkerDB>& workers,
                                              const objects::AtTime& at);

// Attempts in Requested without a worker, oldest trigger first, at most the configured number; a full
// batch sets the flag.
asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
fetch_pfrs_to_dispatch(tower::ApiConnection& db, const SchedulerConfig& config, DispatchSaturated& saturated);

// The dispatch of each waiting attempt, rebuilt from its logical run and its table data versions. An
// attempt whose execution has no logical run of its function is left out with a warning, and fetched
// again by the next tick.
asio::awaitable<Result<std::vector<runs::MintedDispatch>>>
materialize_replay_dispatch(tower::ApiConnection& db, const std::vector<records::PhysicalFunctionRunDB>& waiting);

// The whole request tick. A run or attempt that fails alone is left as it is, and tried again by the
// next tick.
asio::awaitable<Result<tower::Unit>> request_tick(RequestTickCtx& ctx);

// The ids of the runs among `ids` that are ready at the time, oldest trigger first, at most the
// configured number. When `walk_from` is given, the waiting runs triggered from then on are walked
// too, and the oldest of both are the candidates.
asio::awaitable<Result<ReadyCandidates>>
read_ready_runs_among(tower::ApiConnection& db, const objects::AtTime& at, const SchedulerConfig& config,
                      std::span<const objects::LogicalFunctionRunId> ids,
                      std::optional<objects::TriggeredOn> walk_from = std::nullopt);

// One request tick: the ready runs read, in the scope `memory` gives it, then the tick in the
// service's transaction.
asio::awaitable<Result<void>> run_request_tick(const ReadyRunsReadService& read, const RequestTickService& tick,
                                               ReadyRunsMemory& memory);

// --- The dispatch tick -----------------------------------------------------------------------

// One dispatch tick: the locked messages listed, then handed over in the service's transaction.
asio::awaitable<Result<void>> run_dispatch_tick(const DispatchTickService& service, bridge::BridgeProvider& bridge);

// Every message locked in the queue now, in queue order.
asio::awaitable<LockedMessages> list_locked_messages(bridge::BridgeProvider& bridge);

// Every listed message committed or rolled back; never fails for one message.
asio::awaitable<Result<void>> dispatch_locked_messages(tower::ApiConnection& db, bridge::BridgeProvider& bridge,
                                                       const std::vector<bridge::QueuedMessage>& locked);

} // namespace qx::execution
