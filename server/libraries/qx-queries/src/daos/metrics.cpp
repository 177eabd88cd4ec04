#include "qx/queries/daos/metrics.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/statement.hpp"

#include "kept_metrics.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

constexpr std::string_view metrics_entity = "Function Run";
constexpr std::string_view inflight_entity = "Logical Function Run";

template <class Row>
asio::awaitable<Result<std::vector<Row>>> fetch_rows(CatalogConnection& db, const Select& select,
                                                     std::string_view entity) {
  const SqlStatement statement = select.statement();
  co_return co_await database::fetch_all_of<Row>(db, entity, statement);
}

// A wide window's statements hash their joins: planned from the row-level-security filter's estimate
// (a two-hundredth of the window's runs) they would look each run's pointer, run, inputs and versions
// up one by one. With nested loops off the planner hashes them, and the costs that come with it would
// pass the threshold of compilation to machine code, which takes longer than the statement. Planned for
// a row where a million pass, its hashes, sets and sorts would start at the connection's few megabytes
// and spill to files at once: a year of a million runs wrote 3.5 GB of them, 1.4 GB with 64 MB a sort,
// hash or set (about 400 MB in all), and ran a tenth faster.
constexpr database::LocalSetting hashed_joins[] = {{"enable_nestloop", "off"}, {"jit", "off"}, {"work_mem", "64MB"}};
// A narrow window is looked up run by run, but its sets, sorts and distinct counts still hold every run
// of the window: a window of a tenth of a million runs, a few weeks of a busy year, wrote 90 MB of
// files at the connection's few megabytes and none at 64 MB.
constexpr database::LocalSetting looked_up_runs[] = {{"jit", "off"}, {"work_mem", "64MB"}};

template <class Row>
asio::awaitable<Result<std::vector<Row>>> fetch_window_rows(CatalogConnection& db, const Select& select, bool wide) {
  co_return co_await database::with_local_settings(db,
                                                   wide ? std::span<const database::LocalSetting>(hashed_joins)
                                                        : std::span<const database::LocalSetting>(looked_up_runs),
                                                   fetch_rows<Row>(db, select, metrics_entity));
}

// Whether the window holds a large share of the catalog's runs (see metrics_window_is_wide).
asio::awaitable<Result<bool>> window_is_wide(CatalogConnection& db, const FlowQuery& flow) {
  QX_CO_TRY(const Select select, metrics_window_is_wide(flow));
  QX_CO_TRY(auto wide, co_await database::fetch_scalars_of<bool>(db, metrics_entity, select.statement()));
  co_return !wide.empty() && wide.front();
}

Result<MetricsWindowParts> split_window(std::vector<records::MetricsWindowRow> rows) {
  MetricsWindowParts out;
  for (records::MetricsWindowRow& r : rows) {
    using Part = MetricsWindowPart;
    switch (static_cast<Part>(r.part)) {
    case Part::Node: out.nodes.push_back(std::move(static_cast<records::NodeRow&>(r))); break;
    case Part::Edge:
      out.edges.push_back(records::EdgeRow{.bucket = r.bucket,
                                           .project_id = std::move(r.project_id),
                                           .project_name = std::move(r.project_name),
                                           .source_kind = r.source_kind,
                                           .source = std::move(r.source),
                                           .source_name = std::move(r.source_name),
                                           .target_kind = r.target_kind,
                                           .target = std::move(r.target),
                                           .target_name = std::move(r.target_name),
                                           .status = r.status,
                                           .fn_runs = r.fn_runs,
                                           .tables = r.tables,
                                           .logical_tables = r.logical_tables,
                                           .row_count = r.row_count,
                                           .data_bytes = r.data_bytes});
      break;
    case Part::EdgeTable:
    case Part::NodeTable:
      if (!r.table_id)
        return fail(database::SqlError::query_error("A table row of a metrics window has no table_id"));
      if (static_cast<Part>(r.part) == Part::EdgeTable)
        out.edge_tables.push_back(records::EdgeTableRow{.bucket = r.bucket,
                                                        .project_id = std::move(r.project_id),
                                                        .source_kind = r.source_kind,
                                                        .source = std::move(r.source),
                                                        .target_kind = r.target_kind,
                                                        .target = std::move(r.target),
                                                        .status = r.status,
                                                        .table_id = std::move(*r.table_id)});
      else
        out.node_tables.push_back(records::NodeOutputTableRow{.bucket = r.bucket,
                                                              .project_id = std::move(r.project_id),
                                                              .collection_id = std::move(r.collection_id),
                                                              .group_id = std::move(r.group_id),
                                                              .status = r.status,
                                                              .table_id = std::move(*r.table_id)});
      break;
    default:
      return fail(database::SqlError::query_error(fmt::format("A metrics window row of an unknown part: {}", r.part)));
    }
  }
  return out;
}

// The window's rows as its statement answers them.
asio::awaitable<Result<std::vector<records::MetricsWindowRow>>> window_rows(CatalogConnection& db,
                                                                            const FlowQuery& flow) {
  QX_CO_TRY(const bool wide, co_await window_is_wide(db, flow));
  QX_CO_TRY(const Select statement, metrics_window_statement(flow, wide ? MetricsJoins::Sets : MetricsJoins::PerRun));
  co_return co_await fetch_window_rows<records::MetricsWindowRow>(db, statement, wide);
}

// A read transaction in the scope whose answers are kept: one project's, or every project's.
asio::awaitable<Result<CatalogConnection>> scoped_read(const database::ServingPool& pool, const KeptScopeOf& of) {
  auto tx = co_await database::begin_scoped(pool, false, of.project ? &*of.project : nullptr);
  if (!tx)
    co_return fail(database::SqlError::query_error(tx.error().error.message()));
  co_return CatalogConnection(std::move(*tx));
}

asio::awaitable<Result<void>> end_read(CatalogConnection& db) {
  if (auto ended = co_await db.transaction()->commit(); !ended)
    co_return fail(database::SqlError::query_error(ended.error().message()));
  co_return Result<void>{};
}

// The grain's closed buckets, from the first end of an attempt the scope sees to now, whose kept answers
// do not hold, and where the statements that read them are cut; with the scope they are kept in.
struct MissingBuckets {
  kept::KeptScope scope;
  FlowQuery flow;
  kept::ClosedBuckets closed;
};

asio::awaitable<Result<std::optional<MissingBuckets>>> missing_buckets(CatalogConnection& db, const KeptScopeOf& of,
                                                                       std::uint8_t granularity, bool by_group) {
  QX_CO_TRY(const std::optional<kept::KeptScope> scope, co_await kept::kept_scope(db));
  if (!scope || scope->scope != of.project.value_or(""))
    co_return fail(database::SqlError::query_error("The metrics keeper's connection is not in the scope it keeps"));
  // A deletion noted since the pass counted the notes: no kept answer holds until it is counted, and keeping
  // now would read every bucket again. The next pass, which the keeper begins as soon as it sees the note,
  // counts it first.
  if (scope->deletions_noted)
    co_return std::optional<MissingBuckets>{};
  QX_CO_TRY(const std::optional<std::int64_t> first, co_await kept::first_bucket(db, granularity));
  if (!first)
    co_return std::optional<MissingBuckets>{};
  MissingBuckets out{.scope = *scope, .flow = {}, .closed = {}};
  out.flow.window_start_ms = *first;
  out.flow.window_end_ms = scope->now_ms;
  out.flow.by_group = by_group;
  out.flow.granularity = granularity;
  QX_CO_TRY(out.closed, co_await kept::closed_buckets(db, out.scope, out.flow));
  if (out.closed.missing.empty())
    co_return std::optional<MissingBuckets>{};
  co_return std::optional<MissingBuckets>(std::move(out));
}

} // namespace

asio::awaitable<Result<KeptInBackground>> keep_closed_buckets(const database::ServingPool& pool, KeptScopeOf of,
                                                              std::uint8_t granularity, bool by_group,
                                                              std::function<bool()> stopping) {
  std::optional<MissingBuckets> found;
  {
    QX_CO_TRY(CatalogConnection db, co_await scoped_read(pool, of));
    QX_CO_TRY(found, co_await missing_buckets(db, of, granularity, by_group));
    QX_CO_CHECK(co_await end_read(db));
  }
  KeptInBackground done;
  if (!found)
    co_return done;
  const std::vector<kept::KeptBucket>& missing = found->closed.missing;
  const objects::BucketUnit unit = kept::unit_of(granularity);
  // A stretch is a run of missing buckets one after another, up to the next cut; every status, as the
  // buckets a request keeps are read.
  for (std::size_t first = 0; first < missing.size() && !stopping();) {
    std::size_t last = first + 1;
    QX_CO_TRY(std::int64_t end, objects::bucket_add(unit, missing[first].start_ms, 1));
    while (last < missing.size() && missing[last].start_ms == end && !found->closed.cuts.contains(end)) {
      QX_CO_TRY(end, objects::bucket_add(unit, end, 1));
      ++last;
    }
    FlowQuery stretch = found->flow;
    stretch.window_start_ms = missing[first].start_ms;
    stretch.window_end_ms = end;
    std::vector<records::MetricsWindowRow> read;
    {
      QX_CO_TRY(CatalogConnection db, co_await scoped_read(pool, of));
      QX_CO_TRY(read, co_await window_rows(db, stretch));
      QX_CO_CHECK(co_await end_read(db));
    }
    const std::vector<kept::KeptBucket> kept_now(missing.begin() + first, missing.begin() + last);
    QX_CO_CHECK(co_await kept::keep_answers(pool, found->scope, found->flow, kept_now, read));
    done.buckets += kept_now.size();
    ++done.statements;
    first = last;
  }
  co_return done;
}

asio::awaitable<Result<std::vector<std::string>>> projects_of_many_attempts(const database::ServingPool& pool,
                                                                            std::int64_t attempts) {
  const KeptScopeOf every_project;
  QX_CO_TRY(CatalogConnection db, co_await scoped_read(pool, every_project));
  const SqlStatement statement{"SELECT project_id FROM physical_function_runs WHERE ended_on IS NOT NULL GROUP BY 1 "
                               "HAVING count(*) >= $1 ORDER BY 1",
                               {objects::SqlValue(attempts)}};
  QX_CO_TRY(auto projects, co_await database::fetch_scalars_of<std::string>(db, metrics_entity, statement));
  QX_CO_CHECK(co_await end_read(db));
  co_return projects;
}

namespace {

struct PendingDeletion {
  std::string kind, object_id;
  std::int64_t marks;
};
QX_RECORD(PendingDeletion, (kind, object_id, marks))
struct ChangedBucket {
  std::int64_t grain, bucket_ms;
};
QX_RECORD(ChangedBucket, (grain, bucket_ms))

// The notes read, as the statements below take them: their columns as three array parameters from $1 on.
struct Notes {
  std::vector<std::string> kinds, objects;
  std::vector<std::int64_t> marks;
};
Notes notes_of(const std::vector<PendingDeletion>& pending) {
  Notes out;
  for (const PendingDeletion& n : pending) {
    out.kinds.push_back(n.kind);
    out.objects.push_back(n.object_id);
    out.marks.push_back(n.marks);
  }
  return out;
}
std::vector<objects::SqlValue> note_params(const Notes& notes) {
  return {objects::SqlValue(text_array_literal(notes.kinds)), objects::SqlValue(text_array_literal(notes.objects)),
          objects::SqlValue(int_array_literal(notes.marks))};
}
constexpr std::string_view noted_rows = "SELECT * FROM unnest(CAST($1 AS text[]), CAST($2 AS text[]), CAST($3 AS "
                                        "bigint[])) AS n (kind, object_id, marks)";

// The closed buckets whose answers the noted deletions of collections and projects change: those of every
// attempt named by a pointer of their runs, of the runs that made or read their versions or what their runs
// made, and of the runs that made what their runs read; as the triggers count the changes of a run or a
// version. One read for every note: the runs and versions of a collection or project are found by scanning.
asio::awaitable<Result<std::vector<ChangedBucket>>> buckets_of_deletions(CatalogConnection& db, const Notes& notes) {
  const SqlStatement statement{
      fmt::format(
          "WITH noted AS ({0}), own_runs AS (SELECT r.id FROM logical_function_runs AS r WHERE r.collection_id IN "
          "(SELECT object_id FROM noted WHERE kind = 'collection') OR r.project_id IN (SELECT object_id FROM noted "
          "WHERE kind = 'project')), own_versions AS (SELECT v.id FROM logical_table_data_versions AS v WHERE "
          "v.collection_id IN (SELECT object_id FROM noted WHERE kind = 'collection') OR v.project_id IN (SELECT "
          "object_id FROM noted WHERE kind = 'project') UNION SELECT v.id FROM logical_table_data_versions AS v WHERE "
          "v.producer_logical_function_run_id IN (SELECT id FROM own_runs)), runs AS (SELECT id FROM own_runs UNION "
          "SELECT v.producer_logical_function_run_id FROM logical_table_data_versions AS v WHERE v.id IN (SELECT id "
          "FROM own_versions UNION SELECT i.requirement_logical_table_data_version_id FROM "
          "logical_function_run_inputs AS i WHERE i.logical_function_run_id IN (SELECT id FROM own_runs)) UNION "
          "SELECT i.logical_function_run_id FROM logical_function_run_inputs AS i WHERE "
          "i.requirement_logical_table_data_version_id IN (SELECT id FROM own_versions)) SELECT b.grain::bigint AS "
          "grain, b.bucket_ms FROM (SELECT DISTINCT p.physical_function_run_id FROM logical_function_run_pointers AS "
          "p WHERE p.logical_function_run_id IN (SELECT id FROM runs) AND p.physical_function_run_id IS NOT NULL) AS "
          "a JOIN physical_function_runs AS f ON f.id = a.physical_function_run_id CROSS JOIN LATERAL "
          "metrics_closed_buckets(f.ended_on_hour_ms, f.ended_on_day_ms, f.ended_on_week_ms, f.ended_on_month_ms) "
          "AS b GROUP BY 1, 2 ORDER BY 1, 2",
          noted_rows),
      note_params(notes)};
  co_return co_await database::fetch_all_of<ChangedBucket>(db, metrics_entity, statement);
}

// Takes away each note still as it was read, and counts the buckets' changes if any went, in one writing
// transaction; a note noted again since the read stays for a later count (the buckets counted for it then
// are counted once more, which only keeps fewer answers). How many notes went.
asio::awaitable<Result<std::size_t>> count_noted(const database::ServingPool& pool, const Notes& notes,
                                                 const std::vector<ChangedBucket>& buckets) {
  std::vector<std::int64_t> grains, starts;
  for (const ChangedBucket& b : buckets) {
    grains.push_back(b.grain);
    starts.push_back(b.bucket_ms);
  }
  std::vector<objects::SqlValue> params = note_params(notes);
  params.emplace_back(int_array_literal(grains));
  params.emplace_back(int_array_literal(starts));
  const SqlStatement statement{
      fmt::format("WITH noted AS ({}), counted AS (DELETE FROM metrics_pending_deletions AS d USING noted AS n WHERE "
                  "d.kind = n.kind AND d.object_id = n.object_id AND d.marks = n.marks RETURNING 1), changed AS "
                  "(INSERT INTO metrics_bucket_changes (grain, bucket_ms, changes) SELECT k.g, k.b, 1 FROM "
                  "unnest(CAST($4 AS smallint[]), CAST($5 AS bigint[])) AS k (g, b) WHERE EXISTS (SELECT FROM "
                  "counted) ON CONFLICT (grain, bucket_ms) DO UPDATE SET changes = metrics_bucket_changes.changes + 1) "
                  "SELECT count(*) AS counted FROM counted",
                  noted_rows),
      std::move(params)};
  auto tx = co_await database::begin_scoped(pool, true, nullptr);
  if (!tx)
    co_return fail(database::SqlError::query_error(tx.error().error.message()));
  CatalogConnection writer(std::move(*tx));
  QX_CO_TRY(auto counted, co_await database::fetch_scalars_of<std::int64_t>(writer, metrics_entity, statement));
  if (auto committed = co_await writer.transaction()->commit(); !committed)
    co_return fail(database::SqlError::query_error(committed.error().message()));
  co_return counted.empty() ? std::size_t{0} : static_cast<std::size_t>(counted.front());
}

} // namespace

asio::awaitable<Result<bool>> deletions_noted(const database::ServingPool& pool) {
  const KeptScopeOf every_project;
  QX_CO_TRY(CatalogConnection db, co_await scoped_read(pool, every_project));
  const SqlStatement statement{"SELECT EXISTS (SELECT FROM metrics_pending_deletions)", {}};
  QX_CO_TRY(auto noted, co_await database::fetch_scalars_of<bool>(db, metrics_entity, statement));
  QX_CO_CHECK(co_await end_read(db));
  co_return !noted.empty() && noted.front();
}

namespace {

// The count on a read connection that sees every project, whose statements each see what was committed
// before them (read committed), and the pool's writer.
asio::awaitable<Result<CountedDeletions>> count_deletions_on(CatalogConnection& db, const database::ServingPool& pool,
                                                             const std::function<bool()>& stopping) {
  const SqlStatement statement{"SELECT kind, object_id, marks FROM metrics_pending_deletions ORDER BY kind, object_id",
                               {}};
  QX_CO_TRY(const std::vector<PendingDeletion> pending,
            co_await database::fetch_all_of<PendingDeletion>(db, metrics_entity, statement));
  CountedDeletions done;
  if (pending.empty() || stopping())
    co_return done;
  const Notes notes = notes_of(pending);
  QX_CO_TRY(const std::vector<ChangedBucket> buckets, co_await buckets_of_deletions(db, notes));
  QX_CO_TRY(done.deletions, co_await count_noted(pool, notes, buckets));
  if (done.deletions > 0)
    done.buckets = buckets.size();
  co_return done;
}

} // namespace

asio::awaitable<Result<CountedDeletions>> count_deletions(const database::ServingPool& pool,
                                                          std::function<bool()> stopping) {
  const KeptScopeOf every_project;
  QX_CO_TRY(CatalogConnection db, co_await scoped_read(pool, every_project));
  QX_CO_TRY(const CountedDeletions done, co_await count_deletions_on(db, pool, stopping));
  QX_CO_CHECK(co_await end_read(db));
  co_return done;
}

asio::awaitable<Result<MetricsWindowParts>> metrics_window_parts(CatalogConnection& db, const FlowQuery& flow,
                                                                 const database::ServingPool* keeper) {
  std::optional<kept::KeptScope> scope;
  if (keeper && kept::keeps_answers(flow)) {
    QX_CO_TRY(scope, co_await kept::kept_scope(db));
  }
  if (!scope) {
    QX_CO_TRY(auto rows, co_await window_rows(db, flow));
    co_return split_window(std::move(rows));
  }
  // A deletion that waits to be counted keeps every kept answer from holding: a request that sees every project
  // counts it first, on its own connection (each statement of the read sees what was committed before it), as
  // the keeper would within seconds; a project's request leaves it to them. A count that fails is logged, and
  // the window is read where no kept answer holds; where its read failed, so does the request's next statement.
  if (scope->deletions_noted && scope->scope.empty()) {
    const std::function<bool()> never = [] { return false; };
    if (auto counted = co_await count_deletions_on(db, *keeper, never); !counted)
      spdlog::warn("Metrics changes of deletions not counted error=\"{}\"", counted.error().message());
  }
  // The closed buckets whose kept answers hold, and those to read and keep.
  QX_CO_TRY(const kept::ClosedBuckets closed, co_await kept::closed_buckets(db, *scope, flow));
  const std::vector<std::int64_t>& holding = closed.holding;
  const std::vector<kept::KeptBucket>& missing = closed.missing;
  const std::set<std::int64_t>& cuts = closed.cuts;
  std::vector<records::MetricsWindowRow> rows;
  if (!holding.empty()) {
    QX_CO_TRY(rows, co_await kept::kept_rows(db, *scope, flow, holding));
  }
  // The rest of the window by the statement, stretch by stretch: each stretch between two kept buckets,
  // cut where reading the buckets to keep would take it too far; every status where buckets are read to
  // be kept.
  FlowQuery stretch = flow;
  if (!missing.empty())
    stretch.statuses.clear();
  std::vector<records::MetricsWindowRow> read;
  std::int64_t from = flow.window_start_ms;
  auto read_until = [&](std::int64_t until) -> asio::awaitable<Result<void>> {
    while (until > from) {
      const auto cut = cuts.upper_bound(from);
      stretch.window_start_ms = from;
      stretch.window_end_ms = cut != cuts.end() && *cut < until ? *cut : until;
      QX_CO_TRY(auto part, co_await window_rows(db, stretch));
      std::ranges::move(part, std::back_inserter(read));
      from = stretch.window_end_ms;
    }
    co_return Result<void>{};
  };
  for (std::int64_t start : holding) {
    QX_CO_CHECK(co_await read_until(start));
    QX_CO_TRY(from, objects::bucket_add(kept::unit_of(flow.granularity), start, 1));
  }
  QX_CO_CHECK(co_await read_until(flow.window_end_ms));
  if (!missing.empty()) {
    // What was not kept is read again next time: the answer stands either way.
    if (auto done = co_await kept::keep_answers(*keeper, *scope, flow, missing, read); !done)
      spdlog::warn("Metrics answers not kept scope=\"{}\" buckets={} error=\"{}\"", scope->scope, missing.size(),
                   done.error().message());
  }
  std::ranges::move(read, std::back_inserter(rows));
  // The statuses asked for, from the rows of every status: every row is of one status.
  std::erase_if(rows, [&](const records::MetricsWindowRow& r) {
    return !flow.statuses.empty() && std::ranges::find(flow.statuses, r.status) == flow.statuses.end();
  });
  co_return split_window(std::move(rows));
}

asio::awaitable<Result<std::vector<records::InflightRow>>> inflight_rows(CatalogConnection& db,
                                                                         const InflightFilter& filter) {
  const Select select = inflight_statement(filter);
  co_return co_await fetch_rows<records::InflightRow>(db, select, inflight_entity);
}

} // namespace qx::queries
