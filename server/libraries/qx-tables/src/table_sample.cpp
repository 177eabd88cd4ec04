#include "qx/tables/table_sample.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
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

QxError sample_engine_failure(std::string text) {
  return sample_failure(SampleVariant::LazyFrameError, std::move(text));
}

// The memory and the threads of one sample's engine.
constexpr const char* sample_memory_limit = "512MiB";
constexpr const char* sample_threads = "2";

// The settings of a sample's own engine instance: its bounds, and no extension that the engine would
// fetch or load by itself. The engine folds a query's constant expressions while it plans, into
// values outside its memory limit: a caller's `repeat('x', 1000000000)` took gigabytes before a row
// was written. Unfolded, such a value is made where the limit holds, and refused there.
std::vector<EngineSetting> sample_settings() {
  return {{"threads", sample_threads},
          {"memory_limit", sample_memory_limit},
          {"disabled_optimizers", "expression_rewriter"},
          {"autoinstall_known_extensions", "false"},
          {"autoload_known_extensions", "false"},
          {"allow_community_extensions", "false"}};
}

// A sample with a query takes two instances: its own and its query's checker.
constexpr std::size_t spare_sample_instances = 2;

// The tables and views that a sample's engine knows, by name, in order.
constexpr const char* known_objects_sql = "SELECT view_name FROM duckdb_views() WHERE NOT internal UNION ALL "
                                          "SELECT table_name FROM duckdb_tables() ORDER BY 1";

// One sample on its way: its watch stops its statements at the time limit, or when the request
// gives it up.
struct SampleRun {
  std::shared_ptr<StatementWatch> watch;
  std::chrono::seconds time_limit;
  std::shared_ptr<SpareInstances> spares; // none: each instance is opened when needed
  std::uint64_t max_bytes;
  std::uint64_t max_fetch_bytes;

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
    if (text.starts_with("Out of Memory Error"))
      return sample_failure(SampleVariant::SqlError,
                            fmt::format("the sample needs more memory than its limit of {}", sample_memory_limit));
    return sample_failure(variant, std::move(text));
  }
};

// A sample with a query runs on an engine instance of its own: once `close` has run it reads and
// writes only the files it was given, loads no extension, and its settings cannot be changed back.
// A sample of local data without a query runs only the service's own statements, on a connection to
// the shared instance (its view is the connection's own).
class SampleEngine : public DuckDbEngine {
public:
  Result<void> open_shared() { return DuckDbEngine::open_shared(sample_engine_failure); }

  Result<void> open(const std::shared_ptr<SpareInstances>& spares) {
    if (spares)
      return open_spare(spares, sample_engine_failure);
    return open_own(sample_settings(), sample_engine_failure);
  }

  // Only these files may be touched from now on, and no setting may change.
  std::expected<void, std::string> close(const std::vector<std::string>& files) {
    std::string list;
    for (const std::string& file : files)
      list += (list.empty() ? "" : ", ") + duckdb_sql_literal(file);
    for (const std::string& sql :
         {"SET allowed_paths = [" + list + "]", std::string("SET enable_external_access = false"),
          std::string("SET lock_configuration = true")}) {
      if (auto ran = run(sql); !ran)
        return ran;
    }
    return {};
  }

  // The first column, text, of every row of the statement's answer.
  std::expected<std::vector<std::string>, std::string> texts(const std::string& sql) {
    const Watched watched(*this);
    duckdb_result result;
    if (api()->duckdb_query(connection(), sql.c_str(), &result) == DuckDBError) {
      std::string text = error_text(api()->duckdb_result_error(&result));
      api()->duckdb_destroy_result(&result);
      return std::unexpected(std::move(text));
    }
    std::vector<std::string> out;
    if (api()->duckdb_column_count(&result) < 1 || api()->duckdb_column_type(&result, 0) != DUCKDB_TYPE_VARCHAR) {
      api()->duckdb_destroy_result(&result);
      return std::unexpected(std::string("unexpected answer of the engine"));
    }
    while (duckdb_data_chunk chunk = api()->duckdb_fetch_chunk(result)) {
      const idx_t rows = api()->duckdb_data_chunk_get_size(chunk);
      auto* values =
          static_cast<duckdb_string_t*>(api()->duckdb_vector_get_data(api()->duckdb_data_chunk_get_vector(chunk, 0)));
      for (idx_t i = 0; i < rows; ++i)
        out.push_back(text_of(values[i]));
      api()->duckdb_destroy_data_chunk(&chunk);
    }
    api()->duckdb_destroy_result(&result);
    return out;
  }

  // The text holds exactly one statement and it is a SELECT; the engine's words otherwise.
  std::expected<void, std::string> check_one_select(const std::string& sql) {
    const Watched watched(*this);
    duckdb_extracted_statements extracted = nullptr;
    const idx_t count = api()->duckdb_extract_statements(connection(), sql.c_str(), &extracted);
    std::expected<void, std::string> out;
    if (count == 0) {
      const char* why = api()->duckdb_extract_statements_error(extracted);
      out = std::unexpected(why != nullptr ? std::string(why) : std::string("the query holds no statement"));
    } else if (count > 1) {
      out = std::unexpected(std::string("the query must be exactly one statement"));
    } else {
      duckdb_prepared_statement prepared = nullptr;
      if (api()->duckdb_prepare_extracted_statement(connection(), extracted, 0, &prepared) == DuckDBError)
        out = std::unexpected(error_text(api()->duckdb_prepare_error(prepared)));
      else if (api()->duckdb_prepared_statement_type(prepared) != DUCKDB_STATEMENT_TYPE_SELECT)
        out = std::unexpected(std::string("only a SELECT statement may be run on a sample"));
      api()->duckdb_destroy_prepare(&prepared);
    }
    api()->duckdb_destroy_extracted(&extracted);
    return out;
  }
};

SampleVariant writer_failure(objects::FileFormat format) {
  switch (format) {
  case objects::FileFormat::Csv: return SampleVariant::CsvFile;
  case objects::FileFormat::Json: return SampleVariant::JsonFile;
  case objects::FileFormat::Parquet: break;
  }
  return SampleVariant::ParquetFile;
}

std::string copy_options(objects::FileFormat format) {
  switch (format) {
  case objects::FileFormat::Csv: return "(FORMAT csv, HEADER true)";
  case objects::FileFormat::Json: return "(FORMAT json)"; // one object per line
  case objects::FileFormat::Parquet: break;
  }
  return "(FORMAT parquet)";
}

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
    return fail(
        sample_failure(writer_failure(format), fmt::format("cannot read the written file: {}", std::strerror(error))));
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

// The columns of the data the caller may see, quoted, in the data's order.
Result<std::string> visible_columns(SampleEngine& engine, const std::string& data, const SampleRun& run) {
  auto names =
      engine.texts("SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet(" + duckdb_sql_literal(data) + "))");
  if (!names)
    return fail(run.failure(SampleVariant::LazyFrameError, std::move(names).error()));
  std::string columns;
  for (const std::string& name : *names) {
    if (name.starts_with("$qx."))
      continue;
    columns += (columns.empty() ? "" : ", ") + duckdb_identifier(name);
  }
  return columns;
}

// The caller's query is planned, before it runs, in an engine of its own that may touch no file at
// all and holds only an empty table shaped like the sampled view. The sample engine has to read the
// data file, so there the query could name that file itself and see the system columns; here any
// file named by the query (its data, or anything else) is refused while the statement is planned.
Result<void> check_sample_query(const std::string& data, const std::string& columns, const std::string& view,
                                const std::string& sql, const std::string& rows, const SampleRun& run) {
  SampleEngine checker;
  QX_TRY(checker.open(run.spares));
  checker.watch_with(run.watch);
  if (auto made = checker.run(fmt::format("CREATE TEMPORARY TABLE {} AS SELECT {} FROM read_parquet({}) LIMIT 0", view,
                                          columns, duckdb_sql_literal(data)));
      !made)
    return fail(run.failure(SampleVariant::LazyFrameError, std::move(made).error()));
  if (auto closed = checker.close({}); !closed)
    return fail(run.failure(SampleVariant::LazyFrameError, std::move(closed).error()));
  for (const std::string* statement : {&sql, &rows})
    if (auto checked = checker.check_one_select(*statement); !checked)
      return fail(run.failure(SampleVariant::SqlError, std::move(checked).error()));
  return {};
}

// The rows of a text answer (CSV, JSON), stopped at the first row by which the texts of their values
// pass the bound. The engine writes a chunk of rows whole into memory before any of it reaches the
// file, and a chunk may hold one large value for all of its rows (a constant, or a column stored with
// a dictionary): 1,000 rows sharing a value of 1 MB take 1 MB, and their text 1 GB. The running sum
// is kept as the rows stream by, so the statement stops before that text is made. It counts what
// every text form holds at the least: each value's text and one separator; the written file is
// checked against the bound again.
struct TextBounded {
  std::string sql;
  std::string marker; // in the engine's words when the bound stopped the statement
};

Result<TextBounded> text_bounded(SampleEngine& engine, const std::string& rows, SampleVariant failure,
                                 const SampleRun& run) {
  const std::string described = "(DESCRIBE " + rows + ")";
  auto names = engine.texts("SELECT column_name FROM " + described);
  if (!names)
    return fail(run.failure(failure, std::move(names).error()));
  auto types = engine.texts("SELECT column_type FROM " + described);
  if (!types)
    return fail(run.failure(failure, std::move(types).error()));
  if (types->size() != names->size())
    return fail(run.failure(SampleVariant::LazyFrameError, "unexpected answer of the engine"));
  std::string row_bytes = std::to_string(names->size());
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string column = duckdb_identifier((*names)[i]);
    // A text's or a blob's length is read without copying it; other values are short, or made as text.
    const std::string& type = (*types)[i];
    const std::string length = type == "VARCHAR" ? "strlen(" + column + ")"
                               : type == "BLOB"  ? "octet_length(" + column + ")"
                                                 : "strlen(CAST(" + column + " AS VARCHAR))";
    row_bytes += " + coalesce(" + length + ", 0)";
  }
  // Named so that no query can answer the same words or take the same column name.
  std::random_device random;
  TextBounded out;
  out.marker = fmt::format("qx.sample.bytes.{:08x}{:08x}", random(), random());
  const std::string total = duckdb_identifier(out.marker);
  out.sql = fmt::format("SELECT * EXCLUDE ({0}) FROM (SELECT *, sum({1}) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND "
                        "CURRENT ROW) AS {0} FROM ({2})) WHERE CASE WHEN {0} > {3} THEN error({4}) ELSE true END",
                        total, row_bytes, rows, run.max_bytes, duckdb_sql_literal(out.marker));
  return out;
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

  const bool own_engine = spec.sql.has_value();
  SampleEngine engine;
  if (own_engine)
    QX_TRY(engine.open(run.spares));
  else
    QX_TRY(engine.open_shared());
  engine.watch_with(run.watch);
  const std::string columns = QX_TRY(visible_columns(engine, data, run));
  if (columns.empty())
    return empty_sample(spec.format);
  if (own_engine) {
    if (auto closed = engine.close({data, output}); !closed)
      return fail(run.failure(SampleVariant::LazyFrameError, std::move(closed).error()));
  }
  // The skipped rows and the system columns are out of the query's reach: it sees only this view.
  // Past the offset the view has no bound. A bound, even one no table reaches, would make the engine
  // count the rows in order, one thread for the whole scan; with nothing skipped it scans in parallel.
  const std::string view = duckdb_identifier(spec.table_name);
  const std::string skipped = offset > 0 ? fmt::format(" OFFSET {}", offset) : std::string();
  if (auto made = engine.run(fmt::format("CREATE TEMPORARY VIEW {} AS SELECT {} FROM read_parquet({}){}", view, columns,
                                         duckdb_sql_literal(data), skipped));
      !made)
    return fail(run.failure(SampleVariant::LazyFrameError, std::move(made).error()));

  std::string rows = "SELECT * FROM " + view;
  if (spec.sql) {
    // On lines of their own, so that a trailing comment of the query cannot reach past it.
    rows = "SELECT * FROM (\n" + *spec.sql + "\n)";
    QX_TRY(check_sample_query(data, columns, view, *spec.sql, rows, run));
  }
  std::string answered = fmt::format("{} LIMIT {}", rows, spec.len);
  std::string marker; // the text of the bound's refusal, when a text answer is bounded as it is made
  if (spec.format != objects::FileFormat::Parquet) {
    auto bounded =
        QX_TRY(text_bounded(engine, answered, spec.sql ? SampleVariant::SqlError : SampleVariant::LazyFrameError, run));
    answered = std::move(bounded.sql);
    marker = std::move(bounded.marker);
  }
  const std::string copy =
      fmt::format("COPY ({}) TO {} {}", answered, duckdb_sql_literal(output), copy_options(spec.format));
  if (auto written = engine.run(copy); !written) {
    if (!marker.empty() && written.error().find(marker) != std::string::npos)
      return fail(run.too_large());
    return fail(
        run.failure(spec.sql ? SampleVariant::SqlError : writer_failure(spec.format), std::move(written).error()));
  }
  // Whatever the query did, only the sampled table may be known to the engine afterwards.
  auto known = engine.texts(known_objects_sql);
  if (!known)
    return fail(run.failure(SampleVariant::LazyFrameError, std::move(known).error()));
  for (const std::string& name : *known)
    if (name != spec.table_name)
      return fail(sample_failure(SampleVariant::ForbiddenSqlTableReference, spec.table_name));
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

SampleBounds sample_bounds(std::chrono::seconds request_timeout, std::uint64_t max_bytes) {
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency() / 4);
  return SampleBounds{std::make_shared<asio::thread_pool>(threads),
                      std::clamp(request_timeout / 2, std::chrono::seconds(1), std::chrono::seconds(30)),
                      std::make_shared<SpareInstances>(sample_settings(), known_objects_sql, spare_sample_instances),
                      max_bytes};
}

asio::awaitable<Result<TableFile>> sample_table(std::shared_ptr<const storage::Storage> storage,
                                                std::optional<storage::SPath> location, SampleSpec spec,
                                                const SampleBounds& bounds, asio::thread_pool& files) {
  if (!location)
    co_return empty_sample(spec.format);
  // The time limit counts from here: a sample that waited for a thread has less left to run.
  const SampleRun run{std::make_shared<StatementWatch>(std::chrono::steady_clock::now() + bounds.time_limit),
                      bounds.time_limit, bounds.spares, bounds.max_bytes, bounds.max_fetch_bytes};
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
