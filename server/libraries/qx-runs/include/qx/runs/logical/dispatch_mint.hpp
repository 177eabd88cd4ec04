#pragma once
// Minting at dispatch: the scheduler's request tick hands a batch of ready logical function runs and
// gets back one new attempt per run, with its table data versions, all inserted; a run dispatched for
// the first time has its pointer and those of the versions it produces bound to the new attempt. A
// run whose pointer is already bound keeps it: the new attempt takes it over only when it finishes
// successfully. No run status changes here. Everything runs on the tick's connection and
// transaction, one statement after the other.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/runs/logical/mint.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// What the tick's later steps get for one dispatched run.
struct MintedDispatch {
  records::LogicalFunctionRunDB logical_function_run;                   // as it came in the batch
  records::PhysicalFunctionRunDB function_run;                          // the new attempt, as inserted
  RunnableVersion runnable_version;                                     // what the attempt runs
  std::vector<records::PhysicalTableDataVersionDB> table_data_versions; // as inserted, in build order
};

// One MintedDispatch per run of the batch, in batch order; an empty batch runs no statement. `at` is
// the tick's time: the attempts' trigger time, the time pointers are set, and the time as of which
// the newest patch of each version is taken.
asio::awaitable<Result<std::vector<MintedDispatch>>>
mint_function_runs_on_dispatch(tower::ApiConnection& db, std::span<const records::LogicalFunctionRunDB> batch,
                               const objects::AtTime& at);

} // namespace qx::runs
