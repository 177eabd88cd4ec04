// The metrics answers kept for closed buckets (see kept_metrics.hpp).

#include "kept_metrics.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/insert_batch.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::queries::kept {

namespace asio = boost::asio;

namespace {

// The name under which failing statements are reported, also for those on the metrics_bucket
// tables.
constexpr std::string_view kept_entity = "Function Run";

// The shortest time after a bucket's end before its answer is kept.
constexpr std::int64_t kept_after_ms = 86'400'000;

// The most attempts a statement that reads buckets to keep reads at once: a window of a tenth of a million
// runs sorts and hashes them within the statement's memory, where a wider one writes files (a year of a
// million runs wrote 1.4 GB of them).
constexpr std::int64_t kept_stretch_runs = 100'000;

SqlStatement statement_of(std::string text, std::vector<objects::SqlValue> params) {
  return SqlStatement{std::move(text), std::move(params)};
}

// The scope is NULL when the connection has neither a project nor the bypass, and oldest_writer_ms
// is NULL when no other transaction is writing.
struct KeptScopeRow {
  std::optional<std::string> scope;
  std::int64_t now_ms;
  std::optional<std::int64_t> oldest_writer_ms;
  bool deletions_noted;
};
// The names and their order follow the select list in kept_scope; change both together.
QX_RECORD(KeptScopeRow, (scope, now_ms, oldest_writer_ms, deletions_noted))

struct FirstEnd {
  // Empty when there are no attempts, since min() over no rows is NULL.
  std::optional<std::int64_t> ended_ms;
};
QX_RECORD(FirstEnd, (ended_ms))

struct BucketRuns {
  // A bucket without attempts has no such row, because the count is grouped.
  std::int64_t start_ms;
  std::int64_t runs;
};
QX_RECORD(BucketRuns, (start_ms, runs))

// A field of a kept row as the statement that keeps it binds it: a number, a text, or a typed value.
template <class T> objects::SqlValue kept_value(const T& value) {
  // All plain numbers are bound as 64-bit integers, whatever their width in the record.
  if constexpr (std::is_arithmetic_v<T>)
    return objects::SqlValue(static_cast<std::int64_t>(value));
  else if constexpr (std::is_same_v<T, std::string>)
    return objects::SqlValue(value);
  else
    return field_sql_value(value);
}
template <class T> objects::SqlValue kept_value(const std::optional<T>& value) {
  // An absent text is bound as a NULL of type text, so the parameter still has a type.
  if constexpr (std::is_same_v<T, std::string>)
    return value ? objects::SqlValue(*value) : objects::SqlValue(objects::SqlNull{objects::SqlKind::Text});
  else
    return field_sql_value(value);
}

// The name a kept row's id has now, looked up in the relation the window statement joins for it (in the
// connection's scope, as the statement's joins are), within the given project where one is given.
std::string name_of_now(std::string_view relation, std::string_view id, std::string_view project) {
  // The arguments become SQL text, so pass relation names and column expressions from the code,
  // never a user's value. With relation g, id r.group_id and project r.project_id it gives (SELECT
  // n.name FROM g AS n WHERE n.id = r.group_id AND n.project_id = r.project_id). The name is NULL
  // when no such row is visible any more.
  return fmt::format("(SELECT n.name FROM {} AS n WHERE n.id = {}{})", relation, id,
                     project.empty() ? std::string() : fmt::format(" AND n.project_id = {}", project));
}
// An edge's end is a group of its project, or a collection.
std::string end_name_of_now(bool by_group, std::string_view id, std::string_view project) {
  return by_group ? name_of_now(relation_name<records::GroupDB>(), id, project)
                  : name_of_now(relation_name<records::CollectionDB>(), id, "");
}

} // namespace

// The bucket's change counter, the counter that applies to all buckets, and whether the kept
// answer still matches both.
QX_RECORD(KeptBucket, (start_ms, changes, everything, holds))

bool keeps_answers(const FlowQuery& flow) {
  // Kept answers are keyed by scope, grain, by_group and bucket alone. A filtered query has no
  // place in that key, and keeping its rows would serve them to unfiltered ones. The bound on
  // granularity also keeps the index into bucket_columns in stretch_cuts within its four names.
  return flow.collections.empty() && flow.excluded_collections.empty() && flow.groups.empty() &&
         flow.excluded_groups.empty() && flow.granularity <= 3;
}

// Values above 3 also fall to Month, so the range has to be checked before, as keeps_answers does.
objects::BucketUnit unit_of(std::uint8_t granularity) {
  switch (granularity) {
  case 0: return objects::BucketUnit::Hour;
  case 1: return objects::BucketUnit::Day;
  case 2: return objects::BucketUnit::Week;
  default: return objects::BucketUnit::Month;
  }
}

// Finds under whose view the connection reads: an empty text for the bypass, the project's id for
// a project, and nothing when neither is set. The times come from the database's clock, so they
// compare with each other. Only transactions that hold a transaction id, meaning they have
// written, count as writers, and the connection's own is left out.
asio::awaitable<Result<std::optional<KeptScope>>> kept_scope(CatalogConnection& db) {
  const SqlStatement statement = statement_of(
      "SELECT CASE WHEN current_setting('app.bypass_rls', true) = 'on' THEN '' WHEN "
      "COALESCE(current_setting('app.project_id', true), '') <> '' THEN "
      "current_setting('app.project_id', true) END AS scope, (extract(epoch FROM now()) * 1000)::bigint "
      "AS now_ms, (SELECT (extract(epoch FROM min(xact_start)) * 1000)::bigint FROM pg_stat_activity "
      "WHERE backend_xid IS NOT NULL AND pid <> pg_backend_pid()) AS oldest_writer_ms, EXISTS (SELECT FROM "
      "metrics_pending_deletions) AS deletions_noted",
      {});
  QX_CO_TRY(auto row, co_await database::fetch_one_of<KeptScopeRow>(db, kept_entity, statement));
  // Without a scope there is no key to keep or find answers under, so the caller gets an empty
  // optional and not an error.
  if (!row.scope)
    co_return std::optional<KeptScope>{};
  co_return std::optional<KeptScope>(
      KeptScope{std::move(*row.scope), row.now_ms, row.oldest_writer_ms, row.deletions_noted});
}

asio::awaitable<Result<std::optional<std::int64_t>>> first_bucket(CatalogConnection& db, std::uint8_t granularity) {
  // The attempts' index on their end gives the first one.
  const SqlStatement statement = statement_of(
      "SELECT (extract(epoch FROM min(ended_on)) * 1000)::bigint AS ended_ms FROM physical_function_runs", {});
  QX_CO_TRY(const FirstEnd first, co_await database::fetch_one_of<FirstEnd>(db, kept_entity, statement));
  if (!first.ended_ms)
    co_return std::optional<std::int64_t>{};
  // The start of the bucket is returned, not the end of the first attempt: with hours, 5,400,000
  // becomes 3,600,000.
  QX_CO_TRY(const std::int64_t start, objects::bucket_floor(unit_of(granularity), *first.ended_ms));
  co_return std::optional<std::int64_t>(start);
}

namespace {

// Lists the starts of the whole buckets in the window that are old enough to keep, in ascending
// order. With hours and a window from 5,400,000 to 14,400,000, the floor 3,600,000 lies before the
// window, so the list starts at 7,200,000. It goes on with 10,800,000, whose end is exactly the
// window's, and stops there, provided the limit is later.
Result<std::vector<std::int64_t>> keepable_buckets(const FlowQuery& flow, const KeptScope& scope) {
  const objects::BucketUnit unit = unit_of(flow.granularity);
  std::vector<std::int64_t> out;
  std::int64_t limit = scope.now_ms - kept_after_ms;
  // A transaction still open may yet commit changes that this read cannot see. A bucket therefore
  // has to have ended by the time the oldest writer began.
  if (scope.oldest_writer_ms)
    limit = std::min(limit, *scope.oldest_writer_ms);
  std::int64_t start = QX_TRY(objects::bucket_floor(unit, flow.window_start_ms));
  // The window cuts into this bucket, and an answer for part of a bucket must not be kept as the
  // whole.
  if (start < flow.window_start_ms)
    start = QX_TRY(objects::bucket_add(unit, start, 1));
  while (true) {
    const std::int64_t end = QX_TRY(objects::bucket_add(unit, start, 1));
    // Ends are exclusive, so a bucket that ends exactly at the window's end or at the limit still
    // counts.
    if (end > flow.window_end_ms || end > limit)
      break;
    out.push_back(start);
    start = end;
  }
  return out;
}

// Returns the given starts in ascending order with their counters, where a missing counter is 0.
// An answer holds when both counters equal those stored with it: one kept at 4 changes fails once
// the counter is 5. The counter of grain -1 invalidates all buckets at once, and so does a single
// pending deletion. The IS NOT NULL test makes holds false, not NULL, for a bucket without an
// answer.
asio::awaitable<Result<std::vector<KeptBucket>>> kept_buckets(CatalogConnection& db, const KeptScope& scope,
                                                              const FlowQuery& flow,
                                                              const std::vector<std::int64_t>& starts) {
  const SqlStatement statement = statement_of(
      "SELECT k.bucket_ms AS start_ms, COALESCE(c.changes, 0) AS changes, COALESCE(e.changes, 0) AS everything, "
      "a.changes IS NOT NULL AND a.changes = COALESCE(c.changes, 0) AND a.everything = COALESCE(e.changes, 0) AND "
      "NOT EXISTS (SELECT FROM metrics_pending_deletions) AS holds FROM unnest(CAST($1 AS bigint[])) AS k (bucket_ms) "
      "LEFT JOIN metrics_bucket_changes AS c ON c.grain = "
      "CAST($2 AS smallint) AND c.bucket_ms = k.bucket_ms LEFT JOIN metrics_bucket_changes AS e ON e.grain = -1 AND "
      "e.bucket_ms = 0 LEFT JOIN metrics_bucket_answers AS a ON a.scope = $3 AND a.grain = CAST($2 AS smallint) AND "
      "a.by_group = $4 AND a.bucket_ms = k.bucket_ms ORDER BY 1",
      {objects::SqlValue(int_array_literal(starts)), objects::SqlValue(std::int32_t{flow.granularity}),
       objects::SqlValue(scope.scope), objects::SqlValue(flow.by_group)});
  co_return co_await database::fetch_all_of<KeptBucket>(db, kept_entity, statement);
}

} // namespace

// Reads the stored rows of the given buckets without checking that they still hold, so pass the
// holding list of closed_buckets. Nodes and edges get the names their ids have now, because a
// rename does not rewrite kept rows; other parts keep the stored names. An edge's source is looked
// up in its source project and its target in the row's own project. The values of the query are
// bound, and only fixed names and part numbers are written into the text.
asio::awaitable<Result<std::vector<records::MetricsWindowRow>>> kept_rows(CatalogConnection& db, const KeptScope& scope,
                                                                          const FlowQuery& flow,
                                                                          const std::vector<std::int64_t>& starts) {
  const SqlStatement statement = statement_of(
      fmt::format("SELECT r.bucket, r.project_id, CASE WHEN r.part IN ({node}, {edge}) THEN {project} ELSE "
                  "r.project_name END AS project_name, r.kind, r.collection_id, CASE WHEN r.part = {node} THEN "
                  "{collection} ELSE r.collection_name END AS collection_name, r.group_id, CASE WHEN r.part = {node} "
                  "THEN {group} ELSE r.group_name END AS group_name, r.status, r.fn_runs, r.transactions, "
                  "r.table_versions_out, r.logical_tables_out, r.row_count_out, r.data_bytes_out, r.table_versions_in, "
                  "r.row_count_in, r.data_bytes_in, r.part, r.source_kind, r.source, CASE WHEN r.part = {edge} THEN "
                  "{source} ELSE r.source_name END AS source_name, r.target_kind, r.target, CASE WHEN r.part = {edge} "
                  "THEN {target} ELSE r.target_name END AS target_name, r.tables, r.logical_tables, r.row_count, "
                  "r.data_bytes, r.table_id, r.source_project_id FROM metrics_bucket_rows AS r WHERE r.scope = $1 AND "
                  "r.grain = CAST($2 AS smallint) AND r.by_group = $3 AND r.bucket = ANY (CAST($4 AS bigint[]))",
                  fmt::arg("node", static_cast<std::int64_t>(MetricsWindowPart::Node)),
                  fmt::arg("edge", static_cast<std::int64_t>(MetricsWindowPart::Edge)),
                  fmt::arg("project", name_of_now(relation_name<records::ProjectDB>(), "r.project_id", "")),
                  fmt::arg("collection", name_of_now(relation_name<records::CollectionDB>(), "r.collection_id", "")),
                  fmt::arg("group", name_of_now(relation_name<records::GroupDB>(), "r.group_id", "r.project_id")),
                  fmt::arg("source", end_name_of_now(flow.by_group, "r.source", "r.source_project_id")),
                  fmt::arg("target", end_name_of_now(flow.by_group, "r.target", "r.project_id"))),
      {objects::SqlValue(scope.scope), objects::SqlValue(std::int32_t{flow.granularity}),
       objects::SqlValue(flow.by_group), objects::SqlValue(int_array_literal(starts))});
  co_return co_await database::fetch_all_of<records::MetricsWindowRow>(db, kept_entity, statement);
}

namespace {

// Splits the missing buckets into stretches and returns the starts at which a new one begins. With
// 60,000, 30,000, 50,000, 200,000 and 10 runs the first two share a stretch (90,000), and the
// third, fourth and fifth each begin one. A bucket above the limit stands alone, since buckets are
// never split. The list must not be empty and must be ascending.
asio::awaitable<Result<std::set<std::int64_t>>> stretch_cuts(CatalogConnection& db, const FlowQuery& flow,
                                                             const std::vector<KeptBucket>& missing) {
  // The order matches the numbers in unit_of, and the chosen name is written into the statement.
  static constexpr std::string_view bucket_columns[] = {"ended_on_hour_ms", "ended_on_day_ms", "ended_on_week_ms",
                                                        "ended_on_month_ms"};
  const std::string_view column = bucket_columns[flow.granularity];
  // The attempts are counted by their end, read in its index's order from the first bucket to the last.
  const objects::BucketUnit unit = unit_of(flow.granularity);
  // The range is half-open, from the first missing start to the end of the last missing bucket.
  // Holding buckets in between are counted too but never looked up.
  QX_CO_TRY(const std::int64_t last_end, objects::bucket_add(unit, missing.back().start_ms, 1));
  const SqlStatement statement =
      statement_of(fmt::format("SELECT {} AS start_ms, count(*) AS runs FROM physical_function_runs WHERE ended_on >= "
                               "to_timestamp(CAST($1 AS bigint) / 1000.0) AND ended_on < to_timestamp(CAST($2 AS "
                               "bigint) / 1000.0) GROUP BY 1",
                               column),
                   {objects::SqlValue(missing.front().start_ms), objects::SqlValue(last_end)});
  QX_CO_TRY(auto counted, co_await database::fetch_all_of<BucketRuns>(db, kept_entity, statement));
  std::map<std::int64_t, std::int64_t> runs;
  for (const BucketRuns& b : counted)
    runs[b.start_ms] = b.runs;
  std::set<std::int64_t> cuts;
  std::int64_t held = 0;
  for (const KeptBucket& b : missing) {
    const std::int64_t bucket_runs = runs.contains(b.start_ms) ? runs[b.start_ms] : 0;
    // Without the test on held, a first bucket above the limit would cut before anything was
    // gathered.
    if (held > 0 && held + bucket_runs > kept_stretch_runs) {
      cuts.insert(b.start_ms);
      held = 0;
    }
    held += bucket_runs;
  }
  co_return cuts;
}

} // namespace

// Sorts the window's closed buckets into those whose kept answer can be served and those that have
// to be computed. The counters read here travel with the missing buckets into keep_answers, so
// call this before computing them: a change that comes later then raises the counter above the
// stored one, and the answer stops holding. Both lists stay in ascending order.
asio::awaitable<Result<ClosedBuckets>> closed_buckets(CatalogConnection& db, const KeptScope& scope,
                                                      const FlowQuery& flow) {
  ClosedBuckets out;
  QX_CO_TRY(const std::vector<std::int64_t> starts, keepable_buckets(flow, scope));
  // Nothing is closed yet, so the three lists stay empty and the counters are not read.
  if (starts.empty())
    co_return out;
  QX_CO_TRY(const std::vector<KeptBucket> buckets, co_await kept_buckets(db, scope, flow, starts));
  for (const KeptBucket& b : buckets) {
    if (b.holds)
      out.holding.push_back(b.start_ms);
    else
      out.missing.push_back(b);
  }
  if (!out.missing.empty()) {
    QX_CO_TRY(out.cuts, co_await stretch_cuts(db, flow, out.missing));
  }
  co_return out;
}

// Stores the computed rows of the given buckets in a write transaction of its own. The list must
// not be empty, as its first element is read. A bucket that produced no rows still gets its answer
// entry, so next time it holds as an empty answer and is not computed again.
asio::awaitable<Result<void>> keep_answers(const database::ServingPool& pool, const KeptScope& scope,
                                           const FlowQuery& flow, const std::vector<KeptBucket>& buckets,
                                           std::span<const records::MetricsWindowRow> read) {
  std::vector<std::int64_t> starts, changes;
  // The two lists run in parallel: unnest pairs the n-th start with the n-th counter.
  for (const KeptBucket& b : buckets) {
    starts.push_back(b.start_ms);
    changes.push_back(b.changes);
  }
  const std::vector<objects::SqlValue> key = {
      objects::SqlValue(scope.scope), objects::SqlValue(std::int32_t{flow.granularity}),
      objects::SqlValue(flow.by_group), objects::SqlValue(int_array_literal(starts))};
  // The answers first: their rows stay locked until the commit, so a keeper on another connection that keeps
  // the same buckets waits for this one, then deletes the rows this one kept before it keeps its own (its
  // deletion, a statement after its wait, sees them). Deleting first, each would see none of the other's
  // rows, and both would stay.
  std::vector<objects::SqlValue> answers = key;
  answers.emplace_back(int_array_literal(changes));
  // This counter is the same for all buckets of one reading, so the first one's value serves for
  // all.
  answers.emplace_back(buckets.front().everything);
  InsertBatch batch;
  batch.add(kept_entity,
            statement_of("INSERT INTO metrics_bucket_answers (scope, grain, by_group, bucket_ms, changes, everything) "
                         "SELECT $1, CAST($2 AS smallint), $3, k.b, k.c, $6 FROM unnest(CAST($4 AS bigint[]), "
                         "CAST($5 AS bigint[])) AS k (b, c) ON CONFLICT (scope, grain, by_group, bucket_ms) DO UPDATE "
                         "SET changes = excluded.changes, everything = excluded.everything",
                         std::move(answers)));
  batch.add(kept_entity, statement_of("DELETE FROM metrics_bucket_rows WHERE scope = $1 AND grain = CAST($2 AS "
                                      "smallint) AND by_group = $3 AND bucket = ANY (CAST($4 AS bigint[]))",
                                      key));
  // The rows of the kept buckets, each with its scope, grain and dimension.
  std::vector<std::string_view> columns = {"scope", "grain", "by_group"};
  // Columns and values both walk the members of the record, which keeps them in step. A new field
  // in MetricsWindowRow therefore needs a column in metrics_bucket_rows and a place in the select
  // list of kept_rows.
  boost::mp11::mp_for_each<detail::described<records::MetricsWindowRow>>(
      [&](auto member) { columns.emplace_back(member.name); });
  const std::set<std::int64_t> kept(starts.begin(), starts.end());
  std::vector<ValueRow> rows;
  for (const records::MetricsWindowRow& row : read) {
    // The computed rows may cover other buckets as well. Their old rows are not deleted above, so
    // inserting them would leave duplicates or rows without an answer.
    if (!kept.contains(row.bucket.value()))
      continue;
    ValueRow& values =
        rows.emplace_back(ValueRow{objects::SqlValue(scope.scope), objects::SqlValue(std::int16_t{flow.granularity}),
                                   objects::SqlValue(flow.by_group)});
    boost::mp11::mp_for_each<detail::described<records::MetricsWindowRow>>(
        [&](auto member) { values.push_back(kept_value(row.*member.pointer)); });
  }
  QX_CO_CHECK(batch.add(kept_entity, "metrics_bucket_rows", columns, rows));
  // The transaction begins once the whole batch is built, so no connection is held while the rows
  // are converted.
  auto tx = co_await database::begin_write(pool);
  if (!tx)
    co_return fail(database::SqlError::query_error(tx.error().message()));
  CatalogConnection writer(std::move(*tx));
  // The stored scope is a column of the key, not the connection's setting, so the writer lifts the
  // project scope before it touches the rows.
  if (auto bypassed = co_await database::bypass_project_scope(*writer.connection()); !bypassed)
    co_return fail(database::SqlError::query_error(bypassed.error().message()));
  QX_CO_CHECK(co_await batch.run(writer));
  // The new answers and their rows become visible together at this commit, so a reader does not
  // find an answer that holds while its rows are missing.
  if (auto committed = co_await writer.transaction()->commit(); !committed)
    co_return fail(database::SqlError::query_error(committed.error().message()));
  co_return Result<void>{};
}

} // namespace qx::queries::kept
