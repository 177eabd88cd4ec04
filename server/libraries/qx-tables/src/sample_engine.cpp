#include "sample_engine.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qx::tables {

namespace {

using SampleVariant = SampleError::Variant;

EngineOutcome engine_failed(SampleVariant variant, std::string text) {
  return EngineOutcome{EngineOutcome::Kind::Failed, variant, std::move(text)};
}

QxError sample_engine_failure(std::string text) {
  return QxError(SampleError{SampleVariant::LazyFrameError, std::move(text)});
}

// The words of an instance that could not be opened.
EngineOutcome open_failure(const QxError& error) {
  const SampleError* sample = error.get_if<SampleError>();
  return engine_failed(SampleVariant::LazyFrameError, sample != nullptr ? sample->text : error.message());
}

constexpr const char* sample_threads = "2";

// A sample with a query runs on an engine instance of its own: once `close` has run it reads and
// writes only the files it was given, loads no extension, and its settings cannot be changed back.
// A sample of local data without a query runs only the service's own statements, on a connection to
// the shared instance (its view is the connection's own) or on an instance of its own.
class SampleEngine : public DuckDbEngine {
public:
  Result<void> open(const EngineSource& source, bool own) {
    if (!own)
      return open_shared(sample_engine_failure);
    if (source.spares)
      return open_spare(source.spares, sample_engine_failure);
    return open_own(sample_settings(), sample_engine_failure);
  }

  // Only these files may be touched from now on, besides its temporary files within their bound
  // (none without a folder for them), and no setting may change.
  std::expected<void, std::string> close(const std::vector<std::string>& files, const std::string& temp_folder = {},
                                         std::uint64_t max_temp_bytes = 0) {
    std::string list;
    for (const std::string& file : files)
      list += (list.empty() ? "" : ", ") + duckdb_sql_literal(file);
    for (const std::string& sql :
         {"SET temp_directory = " + duckdb_sql_literal(temp_folder),
          fmt::format("SET max_temp_directory_size = '{} bytes'", max_temp_bytes), "SET allowed_paths = [" + list + "]",
          std::string("SET enable_external_access = false"), std::string("SET lock_configuration = true")}) {
      if (auto ran = run(sql); !ran)
        return ran;
    }
    return {};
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

std::string copy_options(objects::FileFormat format) {
  switch (format) {
  case objects::FileFormat::Csv: return "(FORMAT csv, HEADER true)";
  case objects::FileFormat::Json: return "(FORMAT json)"; // one object per line
  case objects::FileFormat::Parquet: break;
  }
  // Zstandard at its default level; each column chunk with its minimum, maximum and null count.
  return "(FORMAT parquet, COMPRESSION zstd)";
}

// A column of a statement's answer: its name and the engine's name of its type.
struct Column {
  std::string name;
  std::string type;
};

std::expected<std::vector<Column>, std::string> answer_columns(SampleEngine& engine, const std::string& rows) {
  const std::string described = "(DESCRIBE " + rows + ")";
  auto names = engine.texts("SELECT column_name FROM " + described);
  if (!names)
    return std::unexpected(std::move(names).error());
  auto types = engine.texts("SELECT column_type FROM " + described);
  if (!types)
    return std::unexpected(std::move(types).error());
  if (types->size() != names->size())
    return std::unexpected(std::string("unexpected answer of the engine"));
  std::vector<Column> out;
  for (std::size_t i = 0; i < names->size(); ++i)
    out.push_back(Column{std::move((*names)[i]), std::move((*types)[i])});
  return out;
}

// The names of the data's own columns (not those nested in them) whose datetimes are stored in
// milliseconds, from the file's schema: a tree, depth first from its root, each element followed by
// its children. (The engine fails on its own planning some comparisons of these texts: they are
// compared here.)
std::expected<std::set<std::string>, std::string> millisecond_columns(SampleEngine& engine, const std::string& data) {
  const std::string schema = "FROM parquet_schema(" + duckdb_sql_literal(data) + ")";
  // Per element: its number of children, its converted type (a word, or none), then its name.
  auto elements =
      engine.texts("SELECT concat(coalesce(num_children, 0), ' ', coalesce(converted_type, ''), ' ', name) " + schema);
  if (!elements)
    return std::unexpected(std::move(elements).error());
  auto logical = engine.texts("SELECT coalesce(logical_type, '') " + schema);
  if (!logical)
    return std::unexpected(std::move(logical).error());
  if (logical->size() != elements->size())
    return std::unexpected(std::string("unexpected schema of the engine"));
  std::set<std::string> out;
  std::vector<std::int64_t> children_left; // of each element open above the next one, the root first
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const std::string_view element = (*elements)[i];
    std::int64_t children = 0;
    const auto [end, error] = std::from_chars(element.data(), element.data() + element.size(), children);
    const std::size_t converted = static_cast<std::size_t>(end - element.data()) + 1;
    const std::size_t name = element.find(' ', converted) + 1;
    if (error != std::errc{} || children < 0 || converted > element.size() || name == 0)
      return std::unexpected(std::string("unexpected schema of the engine"));
    while (!children_left.empty() && children_left.back() == 0)
      children_left.pop_back();
    if (i > 0 && children_left.empty())
      break; // past the root's children: no column of the data
    const std::string_view logical_type = (*logical)[i];
    const bool milliseconds =
        element.substr(converted, name - 1 - converted) == "TIMESTAMP_MILLIS" ||
        (logical_type.starts_with("TimestampType(") && logical_type.find("MILLIS=MilliSeconds()") != std::string::npos);
    if (!children_left.empty()) {
      --children_left.back();
      if (children_left.size() == 1 && milliseconds)
        out.insert(std::string(element.substr(name)));
    }
    if (children > 0)
      children_left.push_back(children);
  }
  return out;
}

// The columns of the data the caller may see, in the data's order, as a select list. The engine reads
// datetimes stored in milliseconds as microseconds: they keep their unit, which the answer shows.
std::expected<std::string, EngineOutcome> visible_columns(SampleEngine& engine, const std::string& data) {
  auto all = answer_columns(engine, "SELECT * FROM read_parquet(" + duckdb_sql_literal(data) + ")");
  if (!all)
    return std::unexpected(engine_failed(SampleVariant::LazyFrameError, std::move(all).error()));
  std::set<std::string> milliseconds;
  if (std::ranges::any_of(*all, [](const Column& c) { return c.type == "TIMESTAMP"; })) {
    auto found = millisecond_columns(engine, data);
    if (!found)
      return std::unexpected(engine_failed(SampleVariant::LazyFrameError, std::move(found).error()));
    milliseconds = std::move(*found);
  }
  std::string columns;
  for (const Column& c : *all) {
    if (c.name.starts_with("$qx."))
      continue;
    const std::string column = duckdb_identifier(c.name);
    columns += (columns.empty() ? "" : ", ");
    columns += c.type == "TIMESTAMP" && milliseconds.contains(c.name)
                   ? fmt::format("CAST({0} AS TIMESTAMP_MS) AS {0}", column)
                   : column;
  }
  return columns;
}

// The caller's query is planned, before it runs, in an engine of its own that may touch no file at
// all and holds only an empty table shaped like the sampled view. The sample engine has to read the
// data file, so there the query could name that file itself and see the system columns; here any
// file named by the query (its data, or anything else) is refused while the statement is planned.
std::optional<EngineOutcome> check_sample_query(const std::string& data, const std::string& columns,
                                                const std::string& view, const std::string& sql,
                                                const std::string& rows, const EngineSource& source,
                                                const std::shared_ptr<StatementWatch>& watch) {
  SampleEngine checker;
  if (auto opened = checker.open(source, true); !opened)
    return open_failure(opened.error());
  if (watch)
    checker.watch_with(watch);
  if (auto made = checker.run(fmt::format("CREATE TEMPORARY TABLE {} AS SELECT {} FROM read_parquet({}) LIMIT 0", view,
                                          columns, duckdb_sql_literal(data)));
      !made)
    return engine_failed(SampleVariant::LazyFrameError, std::move(made).error());
  if (auto closed = checker.close({}); !closed)
    return engine_failed(SampleVariant::LazyFrameError, std::move(closed).error());
  for (const std::string* statement : {&sql, &rows})
    if (auto checked = checker.check_one_select(*statement); !checked)
      return engine_failed(SampleVariant::SqlError, std::move(checked).error());
  return std::nullopt;
}

// The text of a CSV value, where the engine's own would differ: a time with the nine digits of its
// second's fraction; a datetime with as many as its unit holds (3, 6 or 9), one with a zone in UTC
// followed by its offset, "+0000"; a nested value (list, array, struct, map, union) as its display
// text. None: the engine's.
std::optional<std::string> csv_text(const Column& c) {
  const std::string column = duckdb_identifier(c.name);
  const std::string& type = c.type;
  const auto datetime = [&](std::string_view fraction, std::string_view zone = "") {
    return fmt::format("strftime({}, '%Y-%m-%dT%H:%M:%S.{}'){}", column, fraction, zone);
  };
  if (type == "TIME" || type == "TIME_NS" || type == "TIME WITH TIME ZONE") {
    const std::string time = type == "TIME WITH TIME ZONE" ? "CAST(timezone('UTC', " + column + ") AS TIME)" : column;
    // The engine's text has the fraction's digits up to the last that is not 0, or none.
    return fmt::format("rpad(CASE WHEN contains(CAST({0} AS VARCHAR), '.') THEN CAST({0} AS VARCHAR) ELSE "
                       "CAST({0} AS VARCHAR) || '.' END, 18, '0')",
                       time);
  }
  if (type == "TIMESTAMP" || type == "TIMESTAMP_S")
    return datetime("%f");
  if (type == "TIMESTAMP_MS")
    return datetime("%g");
  if (type == "TIMESTAMP_NS")
    return datetime("%n");
  if (type == "TIMESTAMP WITH TIME ZONE")
    return fmt::format("strftime(timezone('UTC', {}), '%Y-%m-%dT%H:%M:%S.%f') || '+0000'", column);
  if (type.ends_with(']') || type.starts_with("STRUCT(") || type.starts_with("MAP(") || type.starts_with("UNION("))
    return "CAST(" + column + " AS VARCHAR)";
  return std::nullopt;
}

// The rows with their values as CSV writes them, and their columns then.
std::pair<std::string, std::vector<Column>> as_csv(const std::string& rows, std::vector<Column> columns) {
  std::string list;
  for (Column& c : columns) {
    list += list.empty() ? "" : ", ";
    if (auto text = csv_text(c)) {
      list += *text + " AS " + duckdb_identifier(c.name);
      c.type = "VARCHAR";
    } else {
      list += duckdb_identifier(c.name);
    }
  }
  return {fmt::format("SELECT {} FROM ({})", list, rows), std::move(columns)};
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

TextBounded text_bounded(const std::string& rows, const std::vector<Column>& columns, std::uint64_t max_bytes) {
  std::string row_bytes = std::to_string(columns.size());
  for (const Column& c : columns) {
    const std::string column = duckdb_identifier(c.name);
    // A text's or a blob's length is read without copying it; other values are short, or made as text.
    const std::string& type = c.type;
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
                        total, row_bytes, rows, max_bytes, duckdb_sql_literal(out.marker));
  return out;
}

} // namespace

SampleError::Variant sample_file_failure(objects::FileFormat format) {
  switch (format) {
  case objects::FileFormat::Csv: return SampleVariant::CsvFile;
  case objects::FileFormat::Json: return SampleVariant::JsonFile;
  case objects::FileFormat::Parquet: break;
  }
  return SampleVariant::ParquetFile;
}

std::vector<EngineSetting> sample_settings() {
  // No extension that the engine would fetch or load by itself. The engine folds a query's constant
  // expressions while it plans, into values outside its memory limit: a caller's `repeat('x',
  // 1000000000)` took gigabytes before a row was written. Unfolded, such a value is made where the
  // limit holds, and refused there.
  return {{"threads", sample_threads},
          {"memory_limit", sample_memory_limit},
          {"disabled_optimizers", "expression_rewriter"},
          {"autoinstall_known_extensions", "false"},
          {"autoload_known_extensions", "false"},
          {"allow_community_extensions", "false"}};
}

const char* const known_objects_sql = "SELECT view_name FROM duckdb_views() WHERE NOT internal UNION ALL "
                                      "SELECT table_name FROM duckdb_tables() ORDER BY 1";

EngineOutcome run_sample_engine(const std::string& data, const std::string& output, const SampleSpec& spec,
                                std::int64_t offset, const EngineBounds& bounds, const EngineSource& source,
                                const std::shared_ptr<StatementWatch>& watch) {
  const bool own_engine = spec.sql.has_value() || source.own_for_plain;
  SampleEngine engine;
  if (auto opened = engine.open(source, own_engine); !opened)
    return open_failure(opened.error());
  if (watch)
    engine.watch_with(watch);
  auto columns = visible_columns(engine, data);
  if (!columns)
    return std::move(columns).error();
  if (columns->empty())
    return EngineOutcome{EngineOutcome::Kind::NoColumns, {}, {}};
  if (own_engine) {
    if (auto closed = engine.close({data, output}, bounds.temp_folder, bounds.max_temp_bytes); !closed)
      return engine_failed(SampleVariant::LazyFrameError, std::move(closed).error());
  }
  // The skipped rows and the system columns are out of the query's reach: it sees only this view.
  // Past the offset the view has no bound. A bound, even one no table reaches, would make the engine
  // count the rows in order, one thread for the whole scan; with nothing skipped it scans in parallel.
  const std::string view = duckdb_identifier(spec.table_name);
  const std::string skipped = offset > 0 ? fmt::format(" OFFSET {}", offset) : std::string();
  if (auto made = engine.run(fmt::format("CREATE TEMPORARY VIEW {} AS SELECT {} FROM read_parquet({}){}", view,
                                         *columns, duckdb_sql_literal(data), skipped));
      !made)
    return engine_failed(SampleVariant::LazyFrameError, std::move(made).error());

  std::string rows = "SELECT * FROM " + view;
  if (spec.sql) {
    // On lines of their own, so that a trailing comment of the query cannot reach past it.
    rows = "SELECT * FROM (\n" + *spec.sql + "\n)";
    if (auto refused = check_sample_query(data, *columns, view, *spec.sql, rows, source, watch))
      return std::move(*refused);
  }
  std::string answered = fmt::format("{} LIMIT {}", rows, spec.len);
  std::string marker; // the text of the bound's refusal, when a text answer is bounded as it is made
  if (spec.format != objects::FileFormat::Parquet) {
    auto columns = answer_columns(engine, answered);
    if (!columns)
      return engine_failed(spec.sql ? SampleVariant::SqlError : SampleVariant::LazyFrameError,
                           std::move(columns).error());
    if (spec.format == objects::FileFormat::Csv)
      std::tie(answered, *columns) = as_csv(answered, std::move(*columns));
    TextBounded bounded = text_bounded(answered, *columns, bounds.max_bytes);
    answered = std::move(bounded.sql);
    marker = std::move(bounded.marker);
  }
  const std::string copy =
      fmt::format("COPY ({}) TO {} {}", answered, duckdb_sql_literal(output), copy_options(spec.format));
  if (auto written = engine.run(copy); !written) {
    if (!marker.empty() && written.error().find(marker) != std::string::npos)
      return EngineOutcome{EngineOutcome::Kind::TooLarge, {}, {}};
    return engine_failed(spec.sql ? SampleVariant::SqlError : sample_file_failure(spec.format),
                         std::move(written).error());
  }
  // Whatever the query did, only the sampled table may be known to the engine afterwards.
  auto known = engine.texts(known_objects_sql);
  if (!known)
    return engine_failed(SampleVariant::LazyFrameError, std::move(known).error());
  for (const std::string& name : *known)
    if (name != spec.table_name)
      return EngineOutcome{EngineOutcome::Kind::Forbidden, {}, {}};
  return EngineOutcome{EngineOutcome::Kind::Written, {}, {}};
}

} // namespace qx::tables
