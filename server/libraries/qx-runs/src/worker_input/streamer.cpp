// The lean input of a stage trigger's stream publisher in a cluster: identity and locations only.

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/worker_input/message_builder.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"

namespace qx::runs {

// Works without a database: the caller must pass the function versions, and the worker's own must
// be among them. The worker gives identity and names, the version gives the folders and
// defined_on.
Result<records::StreamerInput> build_streamer_input(const storage::Storage& storage,
                                                    const records::WorkerDBWithNames& worker,
                                                    const std::vector<records::FunctionDBWithBundlePath>& versions) {
  // Points into versions, which the caller keeps alive during the call. The loop does not stop at
  // a match, so with duplicate ids the last row counts.
  const records::FunctionDBWithBundlePath* version = nullptr;
  for (const auto& row : versions)
    if (row.id == worker.function_version_id)
      version = &row;
  // An empty list ends here too, and the message names both ids so the worker can be traced.
  if (version == nullptr)
    return std::unexpected(QxError::from_located_error(
        InlineError::at(ApiError::InternalError,
                        fmt::format("stage trigger worker [{}] references unknown function_version_id {}",
                                    worker.id.text(), worker.function_version_id.text()),
                        codes::streamer_unknown_version)));
  // The folder is built from the version's collection, while the record below reports the
  // worker's.
  auto bundle_path = QX_TRY(storage::V1LocationBuilder({.base_path = version->bundle_base_path.str(),
                                                        .collection = version->collection_id,
                                                        .bundle = version->bundle_id})
                                .build(std::nullopt));
  auto bundle = QX_TRY(worker_location(storage, bundle_path));
  auto stage_path = QX_TRY(storage::V1LocationBuilder({.base_path = version->stage_base_path.str(),
                                                       .collection = version->collection_id,
                                                       .stage = version->stage_id})
                               .build(std::nullopt));
  auto stage = QX_TRY(worker_location(storage, stage_path));
  // Filled by position: bundle comes before stage, and both have the same type, so the compiler
  // would not notice a swap. The time is taken at each build, so two inputs for one worker differ
  // in it.
  return records::StreamerInput{records::StreamerInfo{
      worker.project_id, worker.collection_id, worker.collection, worker.function_version_id, version->defined_on,
      worker.function, std::move(bundle), std::move(stage), objects::AtTime(objects::unique_utc_now()), worker.id}};
}

} // namespace qx::runs
