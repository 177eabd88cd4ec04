#pragma once
// The engine's part of a table sample: from a local Parquet file to the written answer, in the
// engine alone. It runs in a process of its own under a memory limit (sample_process), or in the
// server's where no such process can be started; its outcome says what happened in the engine's
// words, and the service makes its answer of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duckdb_engine.hpp"
#include "qx/tables/errors.hpp"
#include "qx/tables/table_sample.hpp"

namespace qx::tables {

// The memory of one sample's engine instance, within the limit of its process.
inline constexpr const char* sample_memory_limit = "512MiB";

// The variant of a failure to write, or read back, a sample file of the format.
SampleError::Variant sample_file_failure(objects::FileFormat format);

// The settings of a sample's own engine instances.
std::vector<EngineSetting> sample_settings();
// The tables and views that a sample's engine knows, by name, in order (the warm-up of its spares).
extern const char* const known_objects_sql;
// A sample with a query takes two instances: its own and its query's checker.
inline constexpr std::size_t sample_instances = 2;

// What the engine's part of a sample gave.
struct EngineOutcome {
  enum class Kind : std::uint8_t {
    Written = 0,   // the answer is in the output file
    NoColumns = 1, // the data has no column the caller may see: nothing was written
    TooLarge = 2,  // the text answer passed the bound while it was made
    Forbidden = 3, // the query left another table than the sampled one
    Failed = 4,    // the engine's words in `text`, for the variant
  };
  Kind kind = Kind::Failed;
  SampleError::Variant variant = SampleError::Variant::LazyFrameError;
  std::string text;
};

// What one sample's engine may write: its answer, within `max_bytes` for a text answer while it is
// made, and temporary files, within `max_temp_bytes` in `temp_folder` (none: it writes none).
struct EngineBounds {
  std::uint64_t max_bytes = 0;
  std::string temp_folder;
  std::uint64_t max_temp_bytes = 0;
};

// Where a sample's instances come from: its own, taken from the spares (opened when none is ready);
// without a query, a connection to the shared instance unless `own_for_plain`.
struct EngineSource {
  std::shared_ptr<SpareInstances> spares;
  bool own_for_plain = false;
};

// Blocking: the sample of the Parquet file `data` (local), written to `output`. `offset` counts
// rows of `data`. The watch, if any, stops its statements.
EngineOutcome run_sample_engine(const std::string& data, const std::string& output, const SampleSpec& spec,
                                std::int64_t offset, const EngineBounds& bounds, const EngineSource& source,
                                const std::shared_ptr<StatementWatch>& watch);

} // namespace qx::tables
