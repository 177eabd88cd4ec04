#pragma once
// The worker input of request messages: what a function worker must know to run its attempt without
// asking the catalog (its function, bundle and stage, the input table versions and where their data
// lies, the table versions it writes and where), and the lean input of a cluster stream publisher;
// with the small loaders their callers share.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/daos/worker_input.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/runs/worker_input/inputs.hpp"
#include "qx/storage/path.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::storage {

namespace asio = boost::asio;
class Storage;
} // namespace qx::storage

namespace qx::runs {

// The loaders the scheduler's callers share: the worker input store's.
using queries::load_function_versions_with_bundle_path;
using queries::load_runs_to_execute;
using queries::read_physical_function_run;
using queries::update_worker_message_status;

// The mark of a message its worker has taken.
inline objects::WorkerMessageStatus unlocked_message_status() { return objects::WorkerMessageStatus::Unlocked; }

// A storage path as a worker reaches it: its external URI (no credentials prefix: mounts carry none).
Result<records::Location> worker_location(const storage::Storage& storage, const storage::SPath& path);

// The worker input of one attempt, from the inputs loaded for its batch.
asio::awaitable<Result<records::FunctionInput>> build_function_input(tower::ApiConnection& db,
                                                                     const storage::Storage& storage,
                                                                     const records::PhysicalFunctionRunToExecute& run,
                                                                     const LoadedRunInputs& loaded);

// The input of a stage trigger's stream publisher: identity and locations only. The worker row
// carries its collection's and function's names.
Result<records::StreamerInput> build_streamer_input(const storage::Storage& storage,
                                                    const records::WorkerDBWithNames& worker,
                                                    const std::vector<records::FunctionDBWithBundlePath>& versions);

} // namespace qx::runs
