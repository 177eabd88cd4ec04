#pragma once
// The trigger workers of the request tick. Cron and stage trigger workers are long-lived workers that
// the worker runtime keeps up; the tick only stops and starts them, by putting one request message
// per worker into the bridge's queue, and records what it asked for in the workers' rows.
//
// Four blocks run in this order, each inside the tick's transaction: cron workers to stop, cron
// workers to start, stage workers to stop, stage workers to start. Every block selects its workers,
// puts their messages (a worker whose message cannot be built or put is left out with a warning and
// comes back on the next tick), then sets the kept workers' status and marks their message locked.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/bridge/provider.hpp"
#include "qx/common/tokens.hpp"
#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/daos/scheduler.hpp"
#include "qx/records/cron_trigger_config.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::storage {
class Storage;
}

namespace qx::execution::scheduler {

namespace asio = boost::asio;

using TickDb = queries::CatalogConnection;
using TriggerWorker = records::WorkerDBWithNames;
using FunctionVersionsById = std::map<objects::FunctionVersionId, records::FunctionDBWithBundlePath>;

// What the trigger blocks take from the request tick. The connection holds the tick's open
// transaction; `at` is the tick's one point in time; `internal_endpoint` is the host and port that
// workers call back on.
struct TriggerTick {
  TickDb& db;
  objects::AtTime at;
  const bridge::BridgeProviderHandle& bridge;
  std::string_view internal_endpoint;
  const common::JwtConfig& jwt;
  const storage::Storage& storage;
};

// The four blocks, in order. Fails, with nothing committed by the caller, only when a statement
// fails; messages already put stay in the queue.
asio::awaitable<Result<void>> trigger_worker_steps(const TriggerTick& tick);

// ---- the frame of every block ---------------------------------------------------------------------

enum class TriggerBlock : std::uint8_t { CronStop, CronStart, StageStop, StageStart };

// The workers of `workers__with_names` that each block selects, newest id first, by the block's
// place in TriggerBlock: the four selections go out in one round trip. Each block selects workers of
// a type and status of its own, and no block's step or writes move a worker into another block's
// selection, so what is read before the first block is what each block would read at its turn.
using TriggerSelections = std::array<std::vector<TriggerWorker>, 4>;
asio::awaitable<Result<TriggerSelections>> select_trigger_workers(TickDb& db);

// A stopped worker: where a stop ends it `at_once` (a cluster removes its workload) it is stopped (SP,
// ended now); the local supervisor has only been asked (SPR).
queries::UpdateWorkerDB stop_worker_update(bool at_once, const objects::AtTime& at);
// A started worker has been asked to start (RR).
queries::UpdateWorkerDB start_worker_update();
// Locked (L): the message waits in the queue for the dispatch tick.
queries::UpdateWorkerMessageStatusDB locked_message_status();

// ---- callbacks and configuration ------------------------------------------------------------------

// The worker id as queue names, paths and messages write it (zero-padded).
std::string worker_id_text(const objects::WorkerId& id);

// The worker's configuration as JSON: "null" without one, else its text as one JSON string literal.
std::string worker_config_json(const std::optional<objects::WorkerConfig>& config);

// The stored schedule of a cron worker, as the cluster's cron workload takes it.
using records::CronTriggerConfig;
using records::read_cron_trigger_config;

// ---- the trigger steps ----------------------------------------------------------------------------

// Where callbacks go and how their tokens are signed.
struct CallbackTarget {
  std::string_view internal_endpoint;
  const common::JwtConfig& jwt;
};

// Puts the start (or stop) message of one cron worker. `supervised` is the provider's answer to
// whether its workers take the supervisor's messages, read once by the caller. Nothing is written to the database.
asio::awaitable<Result<void>> build_cron_start_message(const bridge::BridgeProviderHandle& bridge,
                                                       CallbackTarget target, const TriggerWorker& worker,
                                                       bool supervised);
asio::awaitable<Result<void>> put_cron_stop_message(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                                    const TriggerWorker& worker, bool supervised);

// The same for a stage worker; `versions` holds at least the worker's function version.
asio::awaitable<Result<void>> build_stage_trigger_start_message(const bridge::BridgeProviderHandle& bridge,
                                                                const storage::Storage& storage, CallbackTarget target,
                                                                const TriggerWorker& worker,
                                                                const FunctionVersionsById& versions, bool supervised);
asio::awaitable<Result<void>> put_stage_trigger_stop_message(const bridge::BridgeProviderHandle& bridge,
                                                             CallbackTarget target, const TriggerWorker& worker,
                                                             bool supervised);

// The steps of the blocks: each returns the workers whose message was put, in list order.
asio::awaitable<std::vector<TriggerWorker>> create_cron_trigger_workers_stop(const bridge::BridgeProviderHandle& bridge,
                                                                             CallbackTarget target,
                                                                             std::vector<TriggerWorker> workers);
asio::awaitable<std::vector<TriggerWorker>>
create_cron_trigger_workers_start(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                  std::vector<TriggerWorker> workers);
asio::awaitable<std::vector<TriggerWorker>>
create_stage_trigger_workers_stop(const bridge::BridgeProviderHandle& bridge, CallbackTarget target,
                                  std::vector<TriggerWorker> workers);
// Fails only when the function versions cannot be loaded; then no message is put.
asio::awaitable<Result<std::vector<TriggerWorker>>>
create_stage_trigger_workers_start(const bridge::BridgeProviderHandle& bridge, const storage::Storage& storage,
                                   CallbackTarget target, TickDb& db, std::vector<TriggerWorker> workers);

} // namespace qx::execution::scheduler
