#pragma once
// The metrics answers kept for closed buckets beside the catalog (metrics_bucket_answers,
// metrics_bucket_rows): a bucket's rows, of every status, as the window statement gave them for that
// bucket alone, with the bucket's change counts of that moment (metrics_bucket_changes). While its
// counts are unchanged the rows are still the answer: the catalog's triggers count every change of what
// they were read from, once the bucket had closed when the changing transaction began. A bucket is kept
// only once it closed a day before, and before the start of every transaction still writing, so no
// change that was not counted can be missing from it. The names in a kept row are those of the moment
// it is read (a rename changes no count). While a deletion of a collection or project waits to be
// counted (metrics_pending_deletions), no kept answer holds. Each scope keeps its own: a project's (what
// its scope sees) or every project's ('').

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/metrics_query.hpp"
#include "qx/records/rows/metrics.hpp"

namespace qx::queries::kept {

// Whether the window's answers may be kept: no collection or group filter, a grain of its own.
bool keeps_answers(const FlowQuery& flow);
// The grain's bucket unit (hour, day, week, month).
objects::BucketUnit unit_of(std::uint8_t granularity);

// Where the connection's answers are kept: '' when it sees every project, the project's id when one; none
// otherwise. With the database's clock, the start of the oldest transaction still writing, and whether a
// deletion waits to be counted.
struct KeptScope {
  std::string scope;
  std::int64_t now_ms;
  std::optional<std::int64_t> oldest_writer_ms;
  bool deletions_noted = false;
};
boost::asio::awaitable<Result<std::optional<KeptScope>>> kept_scope(CatalogConnection& db);

// The start of the grain's bucket in which the first attempt the connection sees ended; none before any
// attempt ended.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> first_bucket(CatalogConnection& db,
                                                                         std::uint8_t granularity);

// A closed bucket of the window: whether its kept answer holds, and its counts now.
struct KeptBucket {
  std::int64_t start_ms;
  std::int64_t changes;
  std::int64_t everything;
  bool holds;
};

// The window's whole buckets that may be kept (closed a day before now and before the oldest writing
// transaction began): those whose kept answers hold, those to read and keep, and where the statements
// that read the latter are cut: before a bucket that would take one past a tenth of a million attempts,
// which its memory sorts and hashes without writing files.
struct ClosedBuckets {
  std::vector<std::int64_t> holding;
  std::vector<KeptBucket> missing;
  std::set<std::int64_t> cuts;
};
boost::asio::awaitable<Result<ClosedBuckets>> closed_buckets(CatalogConnection& db, const KeptScope& scope,
                                                             const FlowQuery& flow);

// The kept rows of the given buckets, every status, with the names their ids have now.
boost::asio::awaitable<Result<std::vector<records::MetricsWindowRow>>>
kept_rows(CatalogConnection& db, const KeptScope& scope, const FlowQuery& flow,
          const std::vector<std::int64_t>& starts);

// Keeps the answers of the given buckets, read with the given counts, from the rows of every status of
// the window statements that covered them; on the pool's writer, in a turn of its own. A bucket without
// rows is kept too.
boost::asio::awaitable<Result<void>> keep_answers(const database::ServingPool& pool, const KeptScope& scope,
                                                  const FlowQuery& flow, const std::vector<KeptBucket>& buckets,
                                                  std::span<const records::MetricsWindowRow> read);

} // namespace qx::queries::kept
