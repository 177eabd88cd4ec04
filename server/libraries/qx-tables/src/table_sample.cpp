#include "qx/tables/table_sample.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "duckdb_engine.hpp"
#include "parquet_fetch.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/common/blocking.hpp"
#include "qx/common/logging.hpp"
#include "qx/tables/data_location.hpp"
#include "qx/tables/error_codes.hpp"
#include "qx/tables/errors.hpp"
#include "qx/tower/service_envelope.hpp"
#include "sample_engine.hpp"
#include "sample_process.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

namespace fs = std::filesystem;
using SampleVariant = SampleError::Variant;

spdlog::logger& sample_log() {
  static spdlog::logger& logger = common::log_target("qx_services::tables::sample");
  return logger;
}

QxError sample_failure(SampleVariant variant, std::string text) {
  return QxError(SampleError{variant, std::move(text)});
}

// A folder of its own for one sample's files, removed with it.
class SampleFolder : public ScratchFolder {
public:
  Result<void> create() {
    if (!ScratchFolder::create("qx-sample-"))
      return fail(InlineError::at(ApiError::InternalError, "cannot create a folder for the sample",
                                  codes::sample_folder_not_created));
    return {};
  }
};

// One sample on its way: its watch stops its statements at the time limit, or when the request
// gives it up.
struct SampleRun {
  std::shared_ptr<StatementWatch> watch;
  std::chrono::seconds time_limit;
  std::shared_ptr<SampleProcesses> processes; // none: the engine runs in this process
  std::uint64_t max_bytes;
  std::uint64_t max_fetch_bytes;
  std::uint64_t max_temp_bytes;

  // The data of an object store that the sample needs could not be fetched, or is more than a sample
  // may copy.
  QxError fetch_failure(const FetchFailure& fetch, bool query) const {
    if (fetch.kind == FetchFailure::Kind::TooLarge)
      return sample_failure(
          SampleVariant::SqlError,
          fmt::format("the sample needs {} bytes of the table's data from its object store, more than its limit of "
                      "{} bytes; {}",
                      fetch.bytes, max_fetch_bytes,
                      query ? "a query reads every row from the offset on: ask without a query, or with a larger offset"
                            : "the row groups that hold the rows asked for are larger than that"));
    return failure(SampleVariant::LazyFrameError, fetch.text);
  }

  // The caller asked for more than a sample may hold.
  QxError too_large() const {
    return sample_failure(SampleVariant::SqlError,
                          fmt::format("the sample is larger than its limit of {} bytes (the setting "
                                      "sample_max_bytes); ask for fewer rows or columns",
                                      max_bytes));
  }

  // An engine failure as the answer: a sample stopped by its bounds says so, whatever the engine's
  // words; otherwise the variant with the engine's text.
  QxError failure(SampleVariant variant, std::string text) const {
    if (watch->stopped() != StatementWatch::Stop::None)
      return sample_failure(
          SampleVariant::SqlError,
          fmt::format("the sample ran longer than its time limit of {} seconds and was stopped", time_limit.count()));
    // The engine's own fault, whatever the query: the server's failure. Its trace, which names the
    // engine's files and addresses, is logged here once and goes no further.
    if (const std::size_t trace = text.find("Stack Trace:");
        text.starts_with("INTERNAL Error") || trace != std::string::npos) {
      sample_log().error("tables.sample: the engine failed on its own error={:?}", text);
      if (trace != std::string::npos)
        text.resize(trace);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
      return sample_failure(SampleVariant::LazyFrameError, std::move(text));
    }
    // The stored file could not be read or decoded (a query cannot reach files of its own): the
    // server's failure, whether or not a query reads the file.
    if (text.starts_with("Invalid Error") || (variant == SampleVariant::SqlError && text.starts_with("IO Error")))
      return sample_failure(SampleVariant::LazyFrameError, std::move(text));
    // The engine names the setting of its own that refused to write more temporary files.
    if (text.starts_with("Out of Memory Error") && text.find("max_temp_directory_size") != std::string::npos)
      return sample_failure(SampleVariant::SqlError,
                            fmt::format("the sample needs more than its limit of {} bytes of temporary files (the "
                                        "setting sample_max_temp_bytes); ask for a query that holds less at once",
                                        max_temp_bytes));
    if (text.starts_with("Out of Memory Error"))
      return sample_failure(SampleVariant::SqlError, fmt::format("the sample needs more memory than its limit of {}",
                                                                 sample_process_memory_text));
    return sample_failure(variant, std::move(text));
  }
};

// An open file, closed with the object.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0)
      ::close(fd);
  }
  const int fd;
};

// A written sample, sent from its file as the receiver asks for it, on the file pool. The file's name
// is gone by then, so the disk it takes is freed with the stream, whenever the answer ends.
class SampleFileStream final : public objects::ByteStream {
public:
  SampleFileStream(std::shared_ptr<const OpenFile> file, std::uint64_t size, asio::thread_pool& pool)
      : file_(std::move(file)), size_(size), pool_(pool) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> buffer) override {
    if (broken_)
      co_return std::unexpected(objects::StreamError{"the sample could not be read"});
    if (offset_ >= size_)
      co_return 0;
    // The read may outlive this call (its receiver gone): it reads into a buffer of its own.
    const std::size_t most =
        static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), std::uint64_t{1} << 20, size_ - offset_}));
    auto work = [file = file_, offset = offset_, most]() -> std::expected<std::string, objects::StreamError> {
      std::string chunk(most, '\0');
      ssize_t n = 0;
      do
        n = ::pread(file->fd, chunk.data(), most, static_cast<off_t>(offset));
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        return std::unexpected(
            objects::StreamError{n < 0 ? fmt::format("the sample could not be read: {}", std::strerror(errno))
                                       : std::string("the sample ended before its size")});
      chunk.resize(static_cast<std::size_t>(n));
      return chunk;
    };
    // A read that is cancelled leaves the stream broken.
    broken_ = true;
    auto reading = common::run_blocking(pool_, std::move(work));
    QX_CO_TRY(auto chunk, co_await std::move(reading));
    broken_ = false;
    std::copy_n(chunk.data(), chunk.size(), buffer.data());
    offset_ += chunk.size();
    co_return chunk.size();
  }

  std::optional<std::uint64_t> announced_length() const override { return size_; }

private:
  std::shared_ptr<const OpenFile> file_;
  std::uint64_t size_;
  asio::thread_pool& pool_;
  std::uint64_t offset_ = 0;
  bool broken_ = false;
};

// The written file, opened for its answer unless it is larger than the bounds allow.
Result<TableFile> written_sample(const fs::path& file, objects::FileFormat format, const SampleRun& run,
                                 asio::thread_pool& files) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  const bool opened = fd >= 0 && ::fstat(fd, &status) == 0;
  const int error = errno;
  auto owned = std::make_shared<const OpenFile>(fd);
  if (!opened)
    return fail(sample_failure(sample_file_failure(format),
                               fmt::format("cannot read the written file: {}", std::strerror(error))));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > run.max_bytes)
    return fail(run.too_large());
  return TableFile{std::make_shared<SampleFileStream>(std::move(owned), size, files), format};
}

// A Parquet file without columns or rows: the magic, then the footer in the format's compact
// encoding (version 1, a schema of nothing but its root, named "schema", 0 rows, no row group), the
// footer's length (20, little-endian) and the magic again.
constexpr std::string_view no_column_parquet{"PAR1"
                                             "\x15\x02\x19\x1c\x48\x06"
                                             "schema"
                                             "\x15\x00\x00\x16\x00\x19\x0c\x00"
                                             "\x14\x00\x00\x00"
                                             "PAR1",
                                             32};

// A sample of no column: no row either. A Parquet reader still finds a file of no rows; CSV has no
// header line and newline-delimited JSON no line, so each of those is an empty body.
TableFile empty_sample(objects::FileFormat format) {
  std::string bytes = format == objects::FileFormat::Parquet ? std::string(no_column_parquet) : std::string();
  return TableFile{objects::memory_stream(std::move(bytes)), format};
}

// Blocking: the whole sample, from the data's URI to the written file, opened for its answer. The
// file's folder goes as this returns, whatever the outcome.
Result<TableFile> run_sample(const storage::Storage& storage, const storage::SPath& location, const SampleSpec& spec,
                             const SampleRun& run, asio::thread_pool& files) {
  auto external = QX_TRY(storage.to_external_uri(location));
  std::string data = duckdb_engine_uri(external);
  SampleFolder folder;
  QX_TRY(folder.create());
  const std::string output = (folder.path() / "sample").string();
  // Data in an object store is read from a local file of the row groups the sample needs: those of
  // the answered rows, or with a query every one from the offset on.
  std::int64_t offset = spec.offset;
  if (external.mount.get().scheme() != "file") {
    data = (folder.path() / "data.parquet").string();
    const RowWindow window{.offset = spec.offset,
                           .rows = spec.sql ? std::nullopt : std::optional<std::int64_t>(spec.len)};
    const FetchBounds bounds{.max_bytes = run.max_fetch_bytes,
                             .stopped = [&run] { return run.watch->stopped() != StatementWatch::Stop::None; }};
    auto fetched = fetch_parquet(storage, location, data, window, bounds);
    if (!fetched)
      return fail(run.fetch_failure(fetched.error(), spec.sql.has_value()));
    offset -= fetched->rows_before;
  }

  // The engine's temporary files go into the sample's folder too, and go with it.
  const EngineBounds engine_bounds{run.max_bytes, (folder.path() / "spill").string(), run.max_temp_bytes};
  const EngineOutcome outcome =
      run.processes ? run_sample_in_process(*run.processes, data, output, spec, offset, engine_bounds, *run.watch)
                    : run_sample_engine(data, output, spec, offset, engine_bounds, EngineSource{}, run.watch);
  switch (outcome.kind) {
  case EngineOutcome::Kind::Written: break;
  case EngineOutcome::Kind::NoColumns: return empty_sample(spec.format);
  case EngineOutcome::Kind::TooLarge: return fail(run.too_large());
  case EngineOutcome::Kind::Forbidden:
    return fail(sample_failure(SampleVariant::ForbiddenSqlTableReference, spec.table_name));
  case EngineOutcome::Kind::Failed: return fail(run.failure(outcome.variant, outcome.text));
  }
  return written_sample(output, spec.format, run, files);
}

asio::awaitable<Result<TableFile>> sample_steps(TableSampleService::Ctx& ctx, const SampleBounds& bounds,
                                                asio::thread_pool& files) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const tables::TableSampleAtName& params = ctx.request.params;
  QX_CO_TRY(auto table, co_await find_table_at(*ctx.connection, params.at, params.collection, params.table));
  const objects::TriggeredOn triggered_on(params.at.value());
  QX_CO_TRY(auto location, co_await table_data_location(*ctx.connection, triggered_on, table.table_id,
                                                        objects::UncommittedStatus(params.uncommitted)));
  SampleSpec spec{table.name.str(), params.offset.value(), params.len.value(), params.format,
                  params.sql ? std::optional<std::string>(params.sql->str()) : std::nullopt};
  // The engine may take the sample's whole time limit: the catalog connection goes back before.
  std::optional<tower::ApiConnection> done_with_catalog = ctx.connection.take();
  done_with_catalog.reset();
  co_return co_await sample_table(ctx.provided_handle<storage::Storage>(), std::move(location), std::move(spec), bounds,
                                  files);
}

} // namespace

SampleBounds sample_bounds(std::chrono::seconds request_timeout, std::uint64_t max_bytes,
                           std::uint64_t max_temp_bytes) {
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency() / 4);
  return SampleBounds{std::make_shared<asio::thread_pool>(threads),
                      std::clamp(request_timeout / 2, std::chrono::seconds(1), std::chrono::seconds(30)),
                      max_bytes,
                      SampleBounds{}.max_fetch_bytes,
                      max_temp_bytes,
                      sample_processes()};
}

asio::awaitable<Result<TableFile>> sample_table(std::shared_ptr<const storage::Storage> storage,
                                                std::optional<storage::SPath> location, SampleSpec spec,
                                                const SampleBounds& bounds, asio::thread_pool& files) {
  if (!location)
    co_return empty_sample(spec.format);
  // The time limit counts from here: a sample that waited for a thread has less left to run.
  const SampleRun run{std::make_shared<StatementWatch>(std::chrono::steady_clock::now() + bounds.time_limit),
                      bounds.time_limit,
                      bounds.processes,
                      bounds.max_bytes,
                      bounds.max_fetch_bytes,
                      bounds.max_temp_bytes};
  auto work = [storage = std::move(storage), path = std::move(*location), spec = std::move(spec), run, &files] {
    if (run.watch->stopped() != StatementWatch::Stop::None)
      return Result<TableFile>(fail(run.failure(SampleVariant::SqlError, {})));
    return run_sample(*storage, path, spec, run, files);
  };
  auto give_up = [watch = run.watch] { watch->give_up(); };
  auto sampling = common::run_blocking(*bounds.pool, std::move(work), std::move(give_up));
  co_return co_await std::move(sampling);
}

TableSampleService table_sample_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                        std::shared_ptr<storage::Storage> storage, SampleBounds bounds,
                                        asio::thread_pool& files) {
  auto steps = [bounds = std::move(bounds), &files](TableSampleService::Ctx& ctx) {
    return sample_steps(ctx, bounds, files);
  };
  return TableSampleService(std::move(pool), std::move(rbac), std::move(storage), std::move(steps));
}

} // namespace qx::tables

QX_SERVICE_ENVELOPE(qx::tables::TableSampleService);
