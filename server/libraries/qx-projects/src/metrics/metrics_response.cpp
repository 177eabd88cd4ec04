/*
 * Turns the rows of a metrics query into a full grid over a time window, and fetches and sorts the
 * in-flight rows. metrics_response runs the query, drops the rows of projects the requester cannot
 * see and hands the rest to shape_metrics. That step folds months into quarters or years, counts
 * distinct tables, derives the nodes outside the collections from the edges, and fills the gaps
 * with zero rows. The order matters: the table counts are matched on buckets already folded, and
 * the derived nodes must exist before the gaps are filled. The first error ends the work and no
 * partial answer is returned.
 */
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "qx/objects/clock.hpp"
#include "qx/projects/metrics_services.hpp"
#include "qx/queries/daos/metrics.hpp"
#include "qx/records/metrics_window.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

using objects::BucketUnit;
using objects::NodeKind;
using Status = objects::LogicalFunctionRunStatus;

// The cast goes by number, so both enums have to give a unit the same value; reordering one alone
// would silently change the bucket size.
BucketUnit response_bucket_unit(objects::WindowUnit unit) { return static_cast<BucketUnit>(unit); }

// Picks the bucket size the query reads, which can be finer than the one answered: a year request
// gets 3 here, and shape_metrics folds the rows later. A unit added to the enum falls into the
// default until it gets its own case.
std::uint8_t granularity_of(objects::WindowUnit unit) {
  switch (unit) {
  case objects::WindowUnit::Hour: return 0;
  case objects::WindowUnit::Day: return 1;
  case objects::WindowUnit::Week: return 2;
  default: return 3; // quarters and years are folded from months
  }
}

// The projects whose rows a requester sees, looked up by hash: a requester granted thousands of
// projects would otherwise search the grant list once per row.
class ProjectFilter {
public:
  // Copies the granted ids into its own set, so the filter does not refer to the caller's list
  // afterwards.
  explicit ProjectFilter(const authz::VisibleProjects& visible)
      : all_(visible.all), ids_(visible.ids.begin(), visible.ids.end()) {}
  // A row without a project is visible to every requester. The ids are looked up only when all_ is
  // false.
  bool visible(const std::optional<objects::ProjectId>& project) const {
    return !project || all_ || ids_.contains(*project);
  }
  // Works in place and keeps the order of the rows that stay; a row type needs only a project_id
  // member.
  template <class Row> void keep_visible(std::vector<Row>& rows) const {
    std::erase_if(rows, [&](const Row& row) { return !visible(row.project_id); });
  }

private:
  bool all_;
  std::unordered_set<objects::ProjectId> ids_;
};

// --- quarter and year folding ---------------------------------------------------------------------

Result<void> refloor(BucketUnit unit, objects::EpochMs& bucket) {
  // With Quarter, a bucket at the start of May moves to the start of April. On failure the bucket
  // keeps its old value.
  bucket = objects::EpochMs(QX_TRY(objects::bucket_floor(unit, bucket.value())));
  return {};
}

// The names are left out, so rows that differ only in a collection, group or project name still
// merge, and the first row's names remain.
auto node_fold_key(const records::NodeRow& n) {
  return std::tuple(n.bucket, n.kind, n.collection_id, n.group_id, n.project_id, n.status);
}
// Names are left out here too; both kinds are in, since an end without an id is told apart by its
// kind alone.
auto edge_fold_key(const records::EdgeRow& e) {
  return std::tuple(e.bucket, e.source_kind, e.source, e.target_kind, e.target, e.project_id, e.status);
}

// The counts are wrapper types, so the raw values are added and the sum is wrapped again.
template <class T> T sum_counts(T a, T b) { return T(a.value() + b.value()); }

// logical_tables_out is not added, because distinct counts do not sum: a table written in April
// and in May is one table in the quarter, not two. count_node_tables sets it from the table rows
// after the fold.
void add_into(records::NodeRow& into, const records::NodeRow& n) {
  into.fn_runs += n.fn_runs;
  into.transactions += n.transactions;
  into.table_versions_out = sum_counts(into.table_versions_out, n.table_versions_out);
  into.row_count_out = sum_counts(into.row_count_out, n.row_count_out);
  into.data_bytes_out = sum_counts(into.data_bytes_out, n.data_bytes_out);
  into.table_versions_in = sum_counts(into.table_versions_in, n.table_versions_in);
  into.row_count_in = sum_counts(into.row_count_in, n.row_count_in);
  into.data_bytes_in = sum_counts(into.data_bytes_in, n.data_bytes_in);
}

// logical_tables is left out for the same reason as on nodes; count_edge_tables fills it in later.
void add_into(records::EdgeRow& into, const records::EdgeRow& e) {
  into.fn_runs += e.fn_runs;
  into.tables += e.tables;
  into.row_count = sum_counts(into.row_count, e.row_count);
  into.data_bytes = sum_counts(into.data_bytes, e.data_bytes);
}

// Rows that share a key after their buckets moved to the quarter or year are merged into the first.
template <class Row, class Key> Result<void> fold_rows(BucketUnit unit, std::vector<Row>& rows, Key key_of) {
  std::vector<Row> folded;
  // Maps a key to an index in folded, not to a pointer, because push_back may move the elements.
  // The rows.front() inside decltype is never evaluated, so an empty list is fine.
  std::map<decltype(key_of(rows.front())), std::size_t> at;
  for (Row& row : rows) {
    // The bucket is part of the key, so it has to move before key_of reads it.
    QX_TRY(refloor(unit, row.bucket));
    // folded.size() is the index the row gets if its key is new. April with 3 runs is stored at 0;
    // May with 4 runs then finds 0 and is added there, giving 7 for the quarter.
    auto [found, fresh] = at.try_emplace(key_of(row), folded.size());
    if (fresh)
      folded.push_back(std::move(row));
    else
      add_into(folded[found->second], row);
  }
  rows = std::move(folded);
  return {};
}

// --- distinct tables ------------------------------------------------------------------------------

void count_node_tables(std::vector<records::NodeRow>& nodes, const std::vector<records::NodeOutputTableRow>& tables) {
  using Key = std::tuple<objects::EpochMs, std::optional<objects::CollectionId>, std::optional<objects::GroupId>,
                         std::optional<objects::ProjectId>, Status>;
  // A set per key counts a table once however many rows name it: rows for tables A, A and B under
  // one key give 2.
  std::map<Key, std::set<objects::TableId>> sets;
  for (const records::NodeOutputTableRow& t : tables)
    sets[Key(t.bucket, t.collection_id, t.group_id, t.project_id, t.status)].insert(t.table_id);
  for (records::NodeRow& n : nodes) {
    // The key has no kind, so only Dim nodes may be matched against it; nodes of another kind keep
    // the value they came with.
    if (n.kind != NodeKind::Dim)
      continue;
    // Buckets are compared for equality, so node and table rows must have been floored to the same
    // unit before.
    auto found = sets.find(Key(n.bucket, n.collection_id, n.group_id, n.project_id, n.status));
    n.logical_tables_out = objects::TableVersionCount(found == sets.end() ? 0 : std::ssize(found->second));
  }
}

// Same method as for nodes, but the key also holds the kinds of both ends. An edge without table
// rows is set to 0.
void count_edge_tables(std::vector<records::EdgeRow>& edges, const std::vector<records::EdgeTableRow>& tables) {
  using Key = std::tuple<objects::EpochMs, NodeKind, std::optional<std::string>, NodeKind, std::optional<std::string>,
                         std::optional<objects::ProjectId>, Status>;
  std::map<Key, std::set<objects::TableId>> sets;
  for (const records::EdgeTableRow& t : tables)
    sets[Key(t.bucket, t.source_kind, t.source, t.target_kind, t.target, t.project_id, t.status)].insert(t.table_id);
  for (records::EdgeRow& e : edges) {
    auto found = sets.find(Key(e.bucket, e.source_kind, e.source, e.target_kind, e.target, e.project_id, e.status));
    e.logical_tables = found == sets.end() ? 0 : std::ssize(found->second);
  }
}

// --- synthetic nodes ------------------------------------------------------------------------------

records::NodeRow empty_node(objects::EpochMs bucket, NodeKind kind, Status status) {
  // A node with no project, collection or group and all measures zero. add_synthetic_nodes adds
  // sums to it as it is, while gap_fill first gives it an identity.
  return records::NodeRow{.bucket = bucket,
                          .project_id = std::nullopt,
                          .project_name = std::nullopt,
                          .kind = kind,
                          .collection_id = std::nullopt,
                          .collection_name = std::nullopt,
                          .group_id = std::nullopt,
                          .group_name = std::nullopt,
                          .status = status,
                          .fn_runs = 0,
                          .transactions = 0,
                          .table_versions_out = objects::TableVersionCount(0),
                          .logical_tables_out = objects::TableVersionCount(0),
                          .row_count_out = objects::RowCount(0),
                          .data_bytes_out = objects::ByteCount(0),
                          .table_versions_in = objects::TableVersionCount(0),
                          .row_count_in = objects::RowCount(0),
                          .data_bytes_in = objects::ByteCount(0)};
}

// The source, destination and unused nodes, one per bucket, kind and status, from the edges that
// touch them.
void add_synthetic_nodes(std::vector<records::NodeRow>& nodes, const std::vector<records::EdgeRow>& edges) {
  // The key has no project, so edges of several projects add up in one node. The visibility filter
  // has run by then, so the sums hold only edges the requester may see.
  std::map<std::tuple<objects::EpochMs, NodeKind, Status>, std::size_t> at;
  std::vector<records::NodeRow> synthetic;
  for (const records::EdgeRow& e : edges) {
    NodeKind kind;
    // An edge feeds at most one of these nodes, and its source is tested first: one from
    // ExternalSource to Unused counts for the source alone. Edges with neither end outside are
    // skipped.
    if (e.source_kind == NodeKind::ExternalSource)
      kind = NodeKind::ExternalSource;
    else if (e.target_kind == NodeKind::ExternalDestination || e.target_kind == NodeKind::Unused)
      kind = e.target_kind;
    else
      continue;
    auto [found, fresh] = at.try_emplace(std::tuple(e.bucket, kind, e.status), synthetic.size());
    if (fresh)
      synthetic.push_back(empty_node(e.bucket, kind, e.status));
    // The reference is taken after the push_back, which may have moved the vector's elements.
    records::NodeRow& n = synthetic[found->second];
    n.fn_runs += e.fn_runs;
    // Each run counts as one transaction here, so both fields hold the same sum on these nodes.
    n.transactions += e.fn_runs;
    const objects::TableVersionCount tables(e.tables);
    // A source node only gives and the other two only receive. Two edges of 5 and 3 tables from
    // the external source give 8 versions out and 0 in.
    if (kind == NodeKind::ExternalSource) {
      n.table_versions_out = sum_counts(n.table_versions_out, tables);
      n.row_count_out = sum_counts(n.row_count_out, e.row_count);
      n.data_bytes_out = sum_counts(n.data_bytes_out, e.data_bytes);
    } else {
      n.table_versions_in = sum_counts(n.table_versions_in, tables);
      n.row_count_in = sum_counts(n.row_count_in, e.row_count);
      n.data_bytes_in = sum_counts(n.data_bytes_in, e.data_bytes);
    }
  }
  std::ranges::move(synthetic, std::back_inserter(nodes));
}

// --- gap filling ----------------------------------------------------------------------------------

// The bucket starts from the window start's bucket up to the window end, ascending.
Result<std::vector<std::int64_t>> window_buckets(BucketUnit unit, std::int64_t start, std::int64_t end) {
  std::vector<std::int64_t> buckets;
  // The start is floored, so a bucket the window enters midway is included whole: by the hour,
  // 10:30 to 13:00 gives 10:00, 11:00 and 12:00. The end is exclusive.
  std::int64_t at = QX_TRY(objects::bucket_floor(unit, start));
  while (at < end) {
    buckets.push_back(at);
    // The step goes through bucket_add because months, quarters and years have no fixed length in
    // milliseconds.
    at = QX_TRY(objects::bucket_add(unit, at, 1));
  }
  return buckets;
}

// Unlike the fold key, this one includes the names, so a collection seen under two names makes two
// identities, each with its own full set of grid rows. The field order also decides how gap_fill
// sorts nodes: by kind first, then by the ids.
auto node_identity(const records::NodeRow& n) {
  return std::tuple(n.kind, n.collection_id, n.group_id, n.collection_name, n.group_name, n.project_id, n.project_name);
}
// The field order sorts the edges in the grid, source before target.
auto edge_identity(const records::EdgeRow& e) {
  return std::tuple(e.source_kind, e.source, e.source_name, e.target_kind, e.target, e.target_name, e.project_id,
                    e.project_name);
}

// The tie must list the fields in the order of node_identity; two fields of the same type swapped
// here would still compile and end up exchanged.
void set_identity(records::NodeRow& n, const decltype(node_identity(std::declval<records::NodeRow>()))& id) {
  std::tie(n.kind, n.collection_id, n.group_id, n.collection_name, n.group_name, n.project_id, n.project_name) = id;
}
// Must mirror the order of edge_identity, where source and target have matching types.
void set_identity(records::EdgeRow& e, const decltype(edge_identity(std::declval<records::EdgeRow>()))& id) {
  std::tie(e.source_kind, e.source, e.source_name, e.target_kind, e.target, e.target_name, e.project_id,
           e.project_name) = id;
}

// The Dim kinds and empty ids last only until gap_fill calls set_identity on the row.
records::EdgeRow empty_edge(objects::EpochMs bucket, Status status) {
  return records::EdgeRow{.bucket = bucket,
                          .project_id = std::nullopt,
                          .project_name = std::nullopt,
                          .source_kind = NodeKind::Dim,
                          .source = std::nullopt,
                          .source_name = std::nullopt,
                          .target_kind = NodeKind::Dim,
                          .target = std::nullopt,
                          .target_name = std::nullopt,
                          .status = status,
                          .fn_runs = 0,
                          .tables = 0,
                          .logical_tables = 0,
                          .row_count = objects::RowCount(0),
                          .data_bytes = objects::ByteCount(0)};
}

// Every bucket (newest first) × identity (sorted) × status, the missing ones with zero counts.
template <class Row, class Identity, class Empty>
Result<void> gap_fill(std::vector<Row>& rows, const std::vector<std::int64_t>& buckets,
                      const std::vector<Status>& statuses, Identity identity_of, Empty empty) {
  // Without rows there is no identity to fill for. Without statuses the rows are passed through
  // unchanged instead of being reduced to nothing.
  if (rows.empty() || statuses.empty())
    return {};
  using Id = decltype(identity_of(rows.front()));
  // The set drops repeats and gives the sorted order in which identities appear.
  std::set<Id> identities;
  std::map<std::tuple<std::int64_t, Id, Status>, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    identities.insert(identity_of(rows[i]));
    // try_emplace keeps the first index, so if two rows share bucket, identity and status the
    // first one is shown.
    at.try_emplace(std::tuple(rows[i].bucket.value(), identity_of(rows[i]), rows[i].status), i);
  }
  // Checked before the reserve, so a grid that is too large fails before its memory is taken. A
  // day by the hour with 10 nodes and 6 statuses makes 24 × 10 × 6 = 1440 rows.
  QX_TRY(records::check_gap_filled_rows(buckets.size(), identities.size(), statuses.size()));
  std::vector<Row> filled;
  filled.reserve(buckets.size() * identities.size() * statuses.size());
  for (auto bucket = buckets.rbegin(); bucket != buckets.rend(); ++bucket)
    for (const Id& id : identities)
      for (Status status : statuses) {
        // The result is built from the grid alone, so a row whose bucket or status is not on it is
        // left out.
        auto found = at.find(std::tuple(*bucket, id, status));
        if (found != at.end()) {
          // Copied, not moved: a status asked for twice stays twice in the list, and the second
          // visit must find the row intact.
          filled.push_back(rows[found->second]);
          continue;
        }
        Row row = empty(objects::EpochMs(*bucket), status);
        set_identity(row, id);
        filled.push_back(std::move(row));
      }
  rows = std::move(filled);
  return {};
}

// The statuses the grid shows: the ended ones asked for, in their order, or all six.
std::vector<Status> grid_statuses(const std::vector<Status>& asked) {
  std::vector<Status> out;
  for (Status s : asked)
    if (std::ranges::find(records::ended_statuses, s) != std::end(records::ended_statuses))
      out.push_back(s);
  // Tests asked, not out: a request naming only statuses that have not ended gives an empty list,
  // and gap_fill then leaves the rows as they are.
  if (asked.empty())
    out.assign(std::begin(records::ended_statuses), std::end(records::ended_statuses));
  return out;
}

Result<void> shape_metrics(records::MetricsResponse& answer, const MetricsRequest& request,
                           std::vector<records::NodeOutputTableRow> node_tables,
                           std::vector<records::EdgeTableRow> edge_tables) {
  const BucketUnit unit = response_bucket_unit(request.unit);
  // The other units were read at their own bucket size and need no folding.
  if (unit == BucketUnit::Quarter || unit == BucketUnit::Year) {
    QX_TRY(fold_rows(unit, answer.nodes, [](const records::NodeRow& n) { return node_fold_key(n); }));
    QX_TRY(fold_rows(unit, answer.edges, [](const records::EdgeRow& e) { return edge_fold_key(e); }));
    // Table rows only move their bucket and are not merged, since the sets in the count functions
    // remove the repeats.
    for (records::NodeOutputTableRow& t : node_tables)
      QX_TRY(refloor(unit, t.bucket));
    for (records::EdgeTableRow& t : edge_tables)
      QX_TRY(refloor(unit, t.bucket));
  }
  count_node_tables(answer.nodes, node_tables);
  count_edge_tables(answer.edges, edge_tables);
  add_synthetic_nodes(answer.nodes, answer.edges);
  // Built with the unit the rows were floored to, as gap_fill matches buckets by exact value.
  const std::vector<std::int64_t> buckets = QX_TRY(window_buckets(unit, request.start_ms, request.end_ms));
  const std::vector<Status> statuses = grid_statuses(request.statuses);
  QX_TRY(gap_fill(
      answer.nodes, buckets, statuses, [](const records::NodeRow& n) { return node_identity(n); },
      [](objects::EpochMs b, Status s) { return empty_node(b, NodeKind::Dim, s); }));
  QX_TRY(gap_fill(
      answer.edges, buckets, statuses, [](const records::EdgeRow& e) { return edge_identity(e); },
      [](objects::EpochMs b, Status s) { return empty_edge(b, s); }));
  return {};
}

// In-flight rows by project, collection, group, then status in its declared order.
bool inflight_before(const records::InflightRow& a, const records::InflightRow& b) {
  return std::tie(a.project_id, a.collection_id, a.group_id, a.status) <
         std::tie(b.project_id, b.collection_id, b.group_id, b.status);
}

} // namespace

// Request and visible projects are held by reference across suspensions, so the caller must keep
// them alive until the result has been awaited.
asio::awaitable<Result<records::MetricsResponse>>
metrics_response(tower::ApiConnection& db, const MetricsRequest& request, const authz::VisibleProjects& visible,
                 const database::ServingPool* keeper) {
  const queries::FlowQuery flow{.window_start_ms = request.start_ms,
                                .window_end_ms = request.end_ms,
                                .by_group = request.dim == objects::Dim::Group,
                                .granularity = granularity_of(request.unit),
                                .collections = request.collection,
                                .excluded_collections = request.collection_exclude,
                                .groups = request.group,
                                .excluded_groups = request.group_exclude,
                                .statuses = request.statuses};
  QX_CO_TRY(queries::MetricsWindowParts parts, co_await queries::metrics_window_parts(db, flow, keeper));
  records::MetricsResponse answer{request.dim,    request.unit,           request.start_ms,
                                  request.end_ms, std::move(parts.nodes), std::move(parts.edges)};
  std::vector<records::NodeOutputTableRow> node_tables = std::move(parts.node_tables);
  std::vector<records::EdgeTableRow> edge_tables = std::move(parts.edge_tables);
  const ProjectFilter projects(visible);
  // Filtering has to come before shaping: add_synthetic_nodes sums edges across projects, and a
  // hidden project's share could not be taken out again. It also keeps hidden projects from
  // gaining zero rows in the grid.
  projects.keep_visible(answer.nodes);
  projects.keep_visible(answer.edges);
  projects.keep_visible(node_tables);
  projects.keep_visible(edge_tables);
  QX_CO_CHECK(shape_metrics(answer, request, std::move(node_tables), std::move(edge_tables)));
  co_return answer;
}

asio::awaitable<Result<records::InflightResponse>>
inflight_response(tower::ApiConnection& db, const InflightRequest& request, const authz::VisibleProjects& visible) {
  const queries::InflightFilter filter{request.collection, request.collection_exclude, request.group,
                                       request.group_exclude, request.statuses};
  QX_CO_TRY(auto rows, co_await queries::inflight_rows(db, filter));
  ProjectFilter(visible).keep_visible(rows);
  // Rows equal in all four sort fields keep the order the query gave them.
  std::ranges::stable_sort(rows, inflight_before);
  co_return records::InflightResponse{std::move(rows)};
}

} // namespace qx::projects
