#pragma once
// The inputs of worker requests: for a batch of attempts, everything needed to say which physical
// table data version each input requirement reads and where its data lies, loaded in a fixed number
// of chunked statements; then, per attempt, the requirements resolved and grouped by dependency.

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/daos/worker_input.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/storage/path.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::storage {
class Storage;
}

namespace qx::runs {

namespace asio = boost::asio;

// What an attempt's build falls back on for an input bound to no physical version (the worker input
// store reads it).
using FallbackIndexes = queries::FallbackIndexes;

// A table at a time: where a resolved version without data of its own finds the data it reads.
using DataLocationKey = std::pair<objects::TableId, objects::TriggeredOn>;

struct LoadedRunInputs {
  // The logical run of each execution and function: the earliest triggered.
  std::map<objects::ExecutionId, std::map<objects::FunctionId, records::LogicalFunctionRunDB>> logical_runs;
  // The data versions each attempt writes, newest first.
  std::map<objects::PhysicalFunctionRunId, std::vector<records::PhysicalTableDataVersionDBWithNames>> outputs;
  // The input requirements of each logical run, newest id first.
  std::map<objects::LogicalFunctionRunId, std::vector<records::LogicalFunctionRunInputDB>> inputs;
  // The physical version each required logical version is bound to at the time.
  std::map<objects::LogicalTableDataVersionId, objects::PhysicalTableDataVersionId> pointers;
  std::map<objects::PhysicalTableDataVersionId, records::PhysicalTableDataVersionDBWithNames> data_versions;
  // The fallbacks of the attempts that need one, read ahead by load_fallbacks; an attempt without
  // one here reads its own when it builds.
  std::map<objects::PhysicalFunctionRunId, FallbackIndexes> fallbacks;
  // Where the newest data of a table lay at a time (none: nowhere), for the resolved versions without
  // data of their own, read ahead by load_data_locations; a version whose table and time are not here
  // reads its own when it builds.
  std::map<DataLocationKey, std::optional<storage::SPath>> data_locations;
};

asio::awaitable<Result<LoadedRunInputs>>
load_worker_inputs(tower::ApiConnection& db, const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                   const objects::AtTime& at);

// The fallbacks of every attempt among `runs` that needs one, in two round trips whatever their
// number (the dependencies of all, then their tables and collections), into `loaded`; nothing is
// kept when a read fails.
asio::awaitable<Result<void>> load_fallbacks(tower::ApiConnection& db,
                                             const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                                             LoadedRunInputs& loaded);

// The data locations the attempts among `runs` read, one lookup per table and time however many
// attempts share it (a fan-out's runs all read one version), into `loaded`; nothing is kept when a
// lookup fails.
asio::awaitable<Result<void>> load_data_locations(tower::ApiConnection& db,
                                                  const std::vector<records::PhysicalFunctionRunToExecute>& runs,
                                                  LoadedRunInputs& loaded);

// Whether building the attempt's inputs sends a statement: it needs a fallback or a data location
// that was not read ahead.
bool reads_catalog(const records::PhysicalFunctionRunToExecute& run, const LoadedRunInputs& loaded);

// The input tables of one attempt: those of system tables (negative dependency positions) and the
// others, each list by dependency position.
struct ResolvedInputs {
  std::vector<records::InputTable> system_input;
  std::vector<records::InputTable> input;
};

asio::awaitable<Result<ResolvedInputs>> resolve_run_inputs(tower::ApiConnection& db, const storage::Storage& storage,
                                                           const records::PhysicalFunctionRunToExecute& run,
                                                           const LoadedRunInputs& loaded);

} // namespace qx::runs
