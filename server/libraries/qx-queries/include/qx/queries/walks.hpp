#pragma once
// Recursive walks of the function-and-table graph: every edge row (dependency or trigger) upstream
// and/or downstream of a set of seed nodes, as the catalog stood at a time. Each
// branch stops at a depth limit or when it would reach a function already on its path, so cyclic
// graphs end. One statement reads the edges among the functions connected to the seeds, visiting
// each function once; which of them the branches reach is decided here, over those edges, without
// following every path (a graph can have exponentially many).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/recursion.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// The names a walk's statement is built from: where the seeds are looked up, where the edges are
// read, and the columns with a role in the walk.
struct WalkShape {
  std::string_view nodes_at;                 // history table of the nodes
  std::string_view node_key;                 // the nodes' stable key
  std::string_view edges_at;                 // history view of the edges
  std::string_view producer;                 // the edge's producer end; the consumer end is function_id
  std::string_view edge_key;                 // the edges' stable key
  std::string_view order;                    // the result's order, descending
  std::span<const std::string_view> columns; // the result's columns
};

template <class N, class E> struct Walk {
  Relation<N> nodes; // the seeds' columns
  Relation<E> edges; // the result rows
  WalkShape shape;
};

namespace walks {
extern const Walk<records::TableDB, records::DependencyDBWithNames> tables_by_dependencies;
extern const Walk<records::FunctionDB, records::DependencyDBWithNames> functions_by_dependencies;
extern const Walk<records::TableDB, records::TriggerDBWithNames> tables_by_triggers;
extern const Walk<records::FunctionDB, records::TriggerDBWithNames> functions_by_triggers;
} // namespace walks

// The caller's tests: nodes the walk may pass through, a looser test that lets the seeds themselves
// pass, and the edges it may follow.
struct WalkConditions {
  Sql start;
  std::optional<Sql> extra;
  Sql edge;
};

// The seeds' column and values.
struct WalkSeeds {
  std::string_view column;
  std::vector<objects::SqlValue> values;
};

// The walk's statement; nothing when there is nothing to walk (no seeds, or both directions off).
std::expected<std::optional<SqlStatement>, SqlError> walk_statement(const WalkShape& shape, const WalkSeeds& seeds,
                                                                    const objects::AtTime& at,
                                                                    const objects::RecursionOptionsV1& options,
                                                                    const WalkConditions& conditions);

// The ends of an edge row of the walk's statement, by the functions' held ids, and whether each end
// is a seed.
struct WalkEnds {
  std::string consumer, producer;
  bool consumer_seed = false, producer_seed = false;
};
struct WalkEndColumns {
  int consumer, producer, consumer_seed, producer_seed;
};
WalkEndColumns walk_end_columns(const database::PgRows& rows);
WalkEnds walk_ends(const database::PgRows& rows, int row, const WalkEndColumns& columns);

// Which of the rows the walk reaches within the options' depths, each branch ending where it would
// reach a function already on its path.
std::vector<bool> walk_kept(std::span<const WalkEnds> rows, const objects::RecursionOptionsV1& options);

// An edge record with its ends, decoded from one row.
template <class E> struct WalkRowDecoder {
  database::RecordDecoder<E> edge;
  std::optional<WalkEndColumns> columns;
  database::PgResultOf<std::pair<E, WalkEnds>> operator()(const database::PgRows& rows, int row = 0) {
    if (!columns)
      columns = walk_end_columns(rows);
    auto record = QX_TRY(edge(rows, row));
    return std::pair<E, WalkEnds>(std::move(record), walk_ends(rows, row, *columns));
  }
};

// The seeds' column is the nodes' column of the first seed's type.
template <class N, class E, class K>
std::expected<WalkSeeds, SqlError> walk_seeds(const Walk<N, E>& walk, std::span<const K> seeds) {
  WalkSeeds out;
  if (seeds.empty())
    return out;
  auto column = walk.nodes.column_of(objects::type_id_of<K>());
  if (!column)
    return std::unexpected(type_not_found(key_type_name<K>(), walk.shape.nodes_at));
  out.column = *column;
  for (const K& seed : seeds)
    out.values.push_back(key_sql_value(seed));
  return out;
}

// The edges reachable from the seeds through the versions in force at the time.
template <class N, class E, class Domain, class K>
asio::awaitable<Result<std::vector<E>>>
walk_edges_at_time(database::DomainConnection<Domain>& db, const Walk<N, E>& walk, std::span<const K> seeds,
                   const objects::AtTime& at, const objects::RecursionOptions& options,
                   const WalkConditions& conditions) {
  QX_CO_TRY(auto found, walk_seeds(walk, seeds));
  QX_CO_TRY(auto statement,
            walk_statement(walk.shape, found, at, std::get<objects::RecursionOptionsV1>(options), conditions));
  if (!statement)
    co_return std::vector<E>{};
  // Each function reached has its edges read by the index of the end it is at, also when a fan-out's
  // producer holds all the edges (the database scanned the whole table of edges for every function
  // reached: ten seconds for the walk of an 8,000-function fan-out). The functions reached and the
  // edges kept are hashed and sorted in memory: the walk of a 100,000-function fan-out wrote 100 MB of
  // files at the connection's few megabytes.
  static constexpr database::LocalSetting walk_memory[] = {{"work_mem", "64MB"}};
  auto opened = co_await database::with_local_settings(db, walk_memory,
                                                       database::by_index(db, database::open_rows(db, *statement)));
  auto rows = co_await database::read_all<std::pair<E, WalkEnds>>(std::move(opened), WalkRowDecoder<E>{});
  if (!rows)
    co_return std::unexpected(database::entity_failure(walk.edges.entity, std::move(rows).error()));
  std::vector<WalkEnds> ends;
  ends.reserve(rows->size());
  for (const auto& row : *rows)
    ends.push_back(row.second);
  const std::vector<bool> kept = walk_kept(ends, std::get<objects::RecursionOptionsV1>(options));
  std::vector<E> out;
  for (std::size_t i = 0; i < rows->size(); ++i)
    if (kept[i])
      out.push_back(std::move((*rows)[i].first));
  co_return out;
}

} // namespace qx::queries
