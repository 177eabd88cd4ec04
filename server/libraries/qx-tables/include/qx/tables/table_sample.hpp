#pragma once
// The table sample service: a window of a table's rows at a time, optionally reshaped by one
// read-only query over that table alone, written as one Parquet, CSV or JSON file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/byte_stream.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/storage/path.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

// A table of a collection at a time, and the window, format and query of its sample.
struct TableSampleAtName {
  objects::CollectionIdName collection;
  objects::TableIdName table;
  objects::AtTime at;
  bool uncommitted = false;
  objects::SampleOffset offset;
  objects::SampleLen len;
  objects::FileFormat format = objects::FileFormat::Parquet;
  std::optional<objects::Sql> sql;
};

} // namespace qx::tables

namespace qx::tables {

namespace asio = boost::asio;

class SampleProcesses;

// A file the service wrote, read as it is sent, and its format.
struct TableFile {
  std::shared_ptr<objects::ByteStream> stream;
  objects::FileFormat format = objects::FileFormat::Parquet;
};

using TableSampleService = tower::ContextService<records::ReadRequest<tables::TableSampleAtName>, TableFile,
                                                 tower::ProvideService<authz::SqlRbacSource, storage::Storage>,
                                                 tower::ConnectionService, tower::ProjectScopeService>;

// Where samples run, how long each may take and how large its file may be. Samples have a pool of
// their own, so that slow ones hold no thread that other requests need; a sample's time counts from
// its request's hand-off to the pool, waiting included. Each sample's engine also has a bounded
// memory and number of threads, and writes at most `max_temp_bytes` of temporary files, in the
// sample's own folder. A sample of a table in an object store copies at most `max_fetch_bytes` of its
// data into that folder. With `processes`, each sample's engine runs
// in a process of its own under a memory limit (sample_process.hpp), started ahead of need; without,
// in this one, on instances opened when the sample needs them.
struct SampleBounds {
  std::shared_ptr<asio::thread_pool> pool;
  std::chrono::seconds time_limit{30};
  std::uint64_t max_bytes = 64 * 1024 * 1024; // the setting's default
  std::uint64_t max_fetch_bytes = 1024 * 1024 * 1024;
  std::uint64_t max_temp_bytes = 1024 * 1024 * 1024; // the setting's default
  std::shared_ptr<SampleProcesses> processes{};
};

// Half the request time-out, within 1 and 30 seconds, so that a sample over its limit is answered
// before the request times out; a pool of a quarter of the cores (at least one thread); every
// sample's engine in a process of its own.
SampleBounds sample_bounds(std::chrono::seconds request_timeout, std::uint64_t max_bytes,
                           std::uint64_t max_temp_bytes = SampleBounds{}.max_temp_bytes);

// The written files are read on `files`, which must outlive the service and every answer it gives.
TableSampleService table_sample_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                        std::shared_ptr<storage::Storage> storage, SampleBounds bounds,
                                        asio::thread_pool& files);

// The sample of the Parquet data at the location (none: an empty sample), without the system
// columns: `offset` rows of the data skipped, then the query over the rest (registered under the
// table's name), then at most `len` rows of its answer. Runs on the bounds' pool, within its time
// limit; given up (the request timed out, its client left), its statement is interrupted. A file
// larger than the bounds allow is refused before any of it is sent; the file answered is read on
// `files` as it is sent, and nothing of it stays on disk once the answer is dropped.
struct SampleSpec {
  std::string table_name;
  std::int64_t offset = 0;
  std::int64_t len = 0;
  objects::FileFormat format = objects::FileFormat::Parquet;
  std::optional<std::string> sql;
};
asio::awaitable<Result<TableFile>> sample_table(std::shared_ptr<const storage::Storage> storage,
                                                std::optional<storage::SPath> location, SampleSpec spec,
                                                const SampleBounds& bounds, asio::thread_pool& files);

} // namespace qx::tables
