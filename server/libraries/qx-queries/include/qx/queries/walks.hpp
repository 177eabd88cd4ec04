#pragma once
// Recursive walks of the function-and-table graph: every edge row (dependency or trigger) upstream
// and/or downstream of a set of seed nodes, on the current catalog or as it stood at a time, in one
// statement. Each branch stops at a depth limit or when it would reach a function already on its
// path, so cyclic graphs end.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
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
  std::string_view nodes_current;            // current table of the nodes
  std::string_view node_key;                 // the nodes' stable key
  std::string_view edges_at;                 // history view of the edges
  std::string_view edges_current;            // current view of the edges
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
                                                                    const std::optional<objects::AtTime>& at,
                                                                    const objects::RecursionOptionsV1& options,
                                                                    const WalkConditions& conditions);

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

template <class N, class E, class Domain, class K>
asio::awaitable<Result<std::vector<E>>> walk_edges(database::DomainConnection<Domain>& db, const Walk<N, E>& walk,
                                                   std::span<const K> seeds, std::optional<objects::AtTime> at,
                                                   const objects::RecursionOptions& options,
                                                   const WalkConditions& conditions) {
  QX_CO_TRY(auto found, walk_seeds(walk, seeds));
  QX_CO_TRY(auto statement,
            walk_statement(walk.shape, found, at, std::get<objects::RecursionOptionsV1>(options), conditions));
  if (!statement)
    co_return std::vector<E>{};
  co_return co_await database::fetch_all_of<E>(db, walk.edges.entity, *statement);
}

// The edges reachable from the seeds through the versions in force at the time.
template <class N, class E, class Domain, class K>
asio::awaitable<Result<std::vector<E>>>
walk_edges_at_time(database::DomainConnection<Domain>& db, const Walk<N, E>& walk, std::span<const K> seeds,
                   const objects::AtTime& at, const objects::RecursionOptions& options,
                   const WalkConditions& conditions) {
  co_return co_await walk_edges(db, walk, seeds, std::optional<objects::AtTime>(at), options, conditions);
}

// The edges reachable from the seeds on the current catalog.
template <class N, class E, class Domain, class K>
asio::awaitable<Result<std::vector<E>>>
walk_edges_current(database::DomainConnection<Domain>& db, const Walk<N, E>& walk, std::span<const K> seeds,
                   const objects::RecursionOptions& options, const WalkConditions& conditions) {
  co_return co_await walk_edges(db, walk, seeds, std::optional<objects::AtTime>(), options, conditions);
}

} // namespace qx::queries
