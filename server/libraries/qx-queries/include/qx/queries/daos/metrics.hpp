#pragma once
// The reads of the operational reports: the rows of a metrics window (its nodes, edges and the
// tables on them), read by one statement after the one that tells whether the window is wide, and
// the in-flight counts. Each decodes its rows and fails naming its entity ("Function Run" for the
// window, "Logical Function Run" for the in-flight counts). Only the answers a metrics window keeps
// are written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/metrics_query.hpp"
#include "qx/records/rows/metrics.hpp"

namespace qx::queries {

// The rows of a metrics window, by the part of the statement that answered them.
struct MetricsWindowParts {
  std::vector<records::NodeRow> nodes;
  std::vector<records::EdgeRow> edges;
  std::vector<records::EdgeTableRow> edge_tables;
  std::vector<records::NodeOutputTableRow> node_tables;
};

// The window's rows, every project the connection sees. The first statement checks the window's
// bounds before it is sent; a wide window's statement runs with hashed joins. With a keeper (the pool
// whose writer keeps them), a window without collection or group filters reads the buckets that closed
// a day before from the answers kept for them, reads the rest by the statement, and keeps the closed
// buckets it read (see metrics.cpp); a deletion that waits to be counted it counts first when it sees every
// project.
boost::asio::awaitable<Result<MetricsWindowParts>> metrics_window_parts(CatalogConnection& db, const FlowQuery& flow,
                                                                        const database::ServingPool* keeper = nullptr);

// What keeping one grain's closed buckets for every project did: the buckets read and kept, and the
// window statements that read them.
struct KeptInBackground {
  std::size_t buckets = 0;
  std::size_t statements = 0;
};

// The scope whose answers are kept: one project's (what a request of that project reads), or, without a
// project, every project's (what a request that sees every project reads).
struct KeptScopeOf {
  std::optional<std::string> project;
};

// Keeps the scope's answers for the buckets of one grain and dimension, from the first end of an attempt
// the scope sees on, that closed a day before and before every writing transaction began, where none
// holds: the reads and the rows a request's window keeps, stretch by stretch, each stretch read on a read
// transaction of its own and kept on the pool's writer before the next is read. `stopping` is asked before
// each stretch; what is left is kept by a later call.
boost::asio::awaitable<Result<KeptInBackground>> keep_closed_buckets(const database::ServingPool& pool, KeptScopeOf of,
                                                                     std::uint8_t granularity, bool by_group,
                                                                     std::function<bool()> stopping);

// The projects with at least `attempts` attempts that ended, by id: those whose first request of a long
// window would read a large share of the catalog's runs.
boost::asio::awaitable<Result<std::vector<std::string>>> projects_of_many_attempts(const database::ServingPool& pool,
                                                                                   std::int64_t attempts);

// What counting the deletions that waited did: the deletions counted and the buckets whose changes were
// counted for them.
struct CountedDeletions {
  std::size_t deletions = 0;
  std::size_t buckets = 0;
};

// Counts the changes of each collection's or project's deletion that waits to be counted: one change of
// each closed bucket of an attempt of its runs, of the runs that made or read its versions or made what its
// runs read. All are read by one statement of a read transaction and counted by one on the pool's writer,
// where their notes go, except a note noted again since the read (a later call counts it). `stopping` is
// asked before the read.
boost::asio::awaitable<Result<CountedDeletions>> count_deletions(const database::ServingPool& pool,
                                                                 std::function<bool()> stopping);

// Whether a deletion waits to be counted.
boost::asio::awaitable<Result<bool>> deletions_noted(const database::ServingPool& pool);

// The in-flight counts that the filter keeps, every project the connection sees.
boost::asio::awaitable<Result<std::vector<records::InflightRow>>> inflight_rows(CatalogConnection& db,
                                                                                const InflightFilter& filter);

} // namespace qx::queries
