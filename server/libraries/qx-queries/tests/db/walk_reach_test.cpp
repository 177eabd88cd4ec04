// What a walk reaches, decided over the edges read once, against the walk that follows every path
// branch by branch (the recursive query below, with a path text per branch): the same edges on
// random small graphs with cycles, self-edges, nodes it may not pass and depth limits; and a graph
// with 2^n paths that only the first can walk.

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/queries/walks.hpp"
#include "statement_fixture.hpp"

namespace walk_reach_test {

using namespace qx::queries;
using namespace qx::objects;
using qx::queries::Sql;
using qx::queries::testing::CatalogStatements;
using qx::queries::testing::Rows;

constexpr std::string_view columns[] = {"id", "function_id", "producer_id"};
const WalkShape shape{"walk_nodes", "function_id", "walk_edges", "producer_id", "id", "id", columns};
// Every node and edge is defined once, before the time the walks are read at.
const AtTime walked_at = AtTime::from_millis(1767225600000LL).value();
// Nodes the walk may pass are those marked ok.
const WalkConditions conditions{Sql("\"ok\""), std::nullopt, Sql("TRUE")};

struct Edge {
  std::string id, consumer, producer;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string graph_sql(const std::vector<std::string>& nodes, const std::vector<bool>& ok,
                      const std::vector<Edge>& edges) {
  std::string s = "DELETE FROM walk_nodes; DELETE FROM walk_edges;";
  for (std::size_t n = 0; n < nodes.size(); ++n)
    s += "INSERT INTO walk_nodes (function_id, ok) VALUES (" + quoted(nodes[n]) + ", " + (ok[n] ? "true" : "false") +
         ");";
  for (const Edge& e : edges)
    s += "INSERT INTO walk_edges (id, function_id, producer_id) VALUES (" + quoted(e.id) + ", " + quoted(e.consumer) +
         ", " + quoted(e.producer) + ");";
  return s;
}

// One direction of the path-following walk: an anchor edge leaves a seed, a step continues a branch
// through an edge whose far end is not in the branch's path text, to the depth limit.
std::string path_direction(const std::string& name, bool up, std::optional<std::uint32_t> limit,
                           const std::string& seeds) {
  const std::string near = up ? "function_id" : "producer_id", far = up ? "producer_id" : "function_id";
  const std::string appended = up ? "rcv." + far : "self.function_id";
  std::string s = name + " AS (SELECT rcv.*, 1 AS depth, CONCAT(',', rcv." + near +
                  ", ',') AS path FROM recursion_versions rcv JOIN reference_versions rfv ON rfv.function_id = rcv." +
                  near + " WHERE rfv.function_id IN (" + seeds +
                  ") AND EXISTS (SELECT 1 FROM reference_versions k WHERE k.function_id = rcv." + far +
                  ") UNION ALL SELECT rcv.*, self.depth + 1, CONCAT(self.path, " + appended +
                  ", ',') FROM recursion_versions rcv JOIN " + name + " self ON self." + far + " = rcv." + near +
                  " WHERE EXISTS (SELECT 1 FROM reference_versions k WHERE k.function_id = rcv." + far +
                  ") AND STRPOS(self.path, CONCAT(',', rcv." + far + ", ',')) = 0";
  if (limit)
    s += " AND self.depth < " + std::to_string(*limit);
  return s + ")";
}

std::string path_walk(const std::vector<std::string>& seeds, const RecursionOptionsV1& options) {
  std::string listed;
  for (const auto& seed : seeds)
    listed += (listed.empty() ? "" : ", ") + quoted(seed);
  const bool up = options.max_upstream_depth != std::optional<std::uint32_t>(0);
  const bool down = options.max_downstream_depth != std::optional<std::uint32_t>(0);
  std::string s = "WITH RECURSIVE reference_versions AS (SELECT * FROM walk_nodes WHERE ok), recursion_versions AS "
                  "(SELECT * FROM walk_edges)";
  std::vector<std::string> parts;
  if (up) {
    s += ", " + path_direction("upstream_versions", true, options.max_upstream_depth, listed);
    parts.push_back("SELECT id FROM upstream_versions");
  }
  if (down) {
    s += ", " + path_direction("downstream_versions", false, options.max_downstream_depth, listed);
    parts.push_back("SELECT id FROM downstream_versions");
  }
  std::string all = parts[0];
  if (parts.size() == 2)
    all += " UNION ALL " + parts[1];
  return s + " SELECT DISTINCT id FROM (" + all + ") AS reached ORDER BY id DESC";
}

class WalkReach : public CatalogStatements {
protected:
  void SetUp() override {
    CatalogStatements::SetUp();
    sql("CREATE TABLE walk_nodes (function_id TEXT NOT NULL, ok BOOLEAN NOT NULL, id TEXT NOT NULL DEFAULT '',"
        " defined_on TIMESTAMPTZ NOT NULL DEFAULT '2025-01-01T00:00:00Z');"
        "CREATE TABLE walk_edges (id TEXT NOT NULL, function_id TEXT NOT NULL, producer_id TEXT NOT NULL,"
        " defined_on TIMESTAMPTZ NOT NULL DEFAULT '2025-01-01T00:00:00Z');");
  }

  // The ids of the edges the walk keeps, in the statement's order.
  std::vector<std::string> reached(const std::vector<std::string>& seeds, const RecursionOptionsV1& options) const {
    WalkSeeds found{"function_id", {}};
    for (const auto& seed : seeds)
      found.values.push_back(SqlValue(seed));
    auto statement = walk_statement(shape, found, walked_at, options, conditions).value();
    if (!statement)
      return {};
    const Rows rows = this->rows(*statement);
    std::vector<WalkEnds> ends;
    for (const auto& row : rows)
      ends.push_back({row[3], row[4], row[5] == "t", row[6] == "t"});
    const std::vector<bool> kept = walk_kept(ends, options);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (kept[i])
        out.push_back(rows[i][0]);
    return out;
  }

  std::vector<std::string> followed(const std::vector<std::string>& seeds, const RecursionOptionsV1& options) const {
    if (options.max_upstream_depth == std::optional<std::uint32_t>(0) &&
        options.max_downstream_depth == std::optional<std::uint32_t>(0))
      return {};
    std::vector<std::string> out;
    for (const auto& row : catalog_.texts(path_walk(seeds, options)))
      out.push_back(row[0]);
    return out;
  }
};

TEST_F(WalkReach, KeepsWhatFollowingEveryPathKeepsOnRandomGraphs) {
  std::mt19937 random(37);
  const std::optional<std::uint32_t> limits[] = {std::nullopt, std::nullopt, 0u, 1u, 2u, 3u};
  for (int round = 0; round < 200; ++round) {
    const int count = 2 + static_cast<int>(random() % 6);
    std::vector<std::string> nodes;
    std::vector<bool> ok;
    for (int n = 0; n < count; ++n) {
      nodes.push_back("n" + std::to_string(n));
      ok.push_back(random() % 8 != 0);
    }
    const unsigned density = 15 + random() % 40;
    std::vector<Edge> edges;
    for (int a = 0; a < count; ++a)
      for (int b = 0; b < count; ++b)
        for (int copies = random() % 100 < 10 ? 2 : 1; copies > 0; --copies)
          if (random() % 100 < density)
            edges.push_back({"e" + std::to_string(100 + edges.size()), nodes[a], nodes[b]});
    std::vector<std::string> seeds = {nodes[random() % count]};
    if (random() % 4 == 0)
      seeds.push_back(nodes[random() % count]);
    const RecursionOptionsV1 options{limits[random() % 6], limits[random() % 6], std::nullopt};
    sql(graph_sql(nodes, ok, edges));
    std::string graph;
    for (const Edge& e : edges)
      graph += " " + e.id + ":" + e.producer + "->" + e.consumer;
    ASSERT_EQ(reached(seeds, options), followed(seeds, options))
        << "round " << round << ", seeds " << seeds[0] << (seeds.size() > 1 ? "," + seeds[1] : "") << ", up "
        << (options.max_upstream_depth ? std::to_string(*options.max_upstream_depth) : "-") << ", down "
        << (options.max_downstream_depth ? std::to_string(*options.max_downstream_depth) : "-") << ", edges" << graph;
  }
}

// Each function reads the first function's table and the previous one's: 2^(levels - 2) paths lead
// to the last. Walked down from the first, every edge is reached, whatever the number of levels.
TEST_F(WalkReach, ADiamondLadderIsWalkedOnceAtAnyHeight) {
  auto ladder = [&](int levels) {
    std::vector<std::string> nodes;
    std::vector<Edge> edges;
    auto name = [](int n) { return "f" + std::string(n < 10 ? "0" : "") + std::to_string(n); };
    for (int n = 1; n <= levels; ++n)
      nodes.push_back(name(n));
    for (int n = 2; n <= levels; ++n) {
      edges.push_back({"a" + name(n), name(n), name(1)});
      if (n > 2)
        edges.push_back({"b" + name(n), name(n), name(n - 1)});
    }
    sql(graph_sql(nodes, std::vector<bool>(nodes.size(), true), edges));
    std::vector<std::string> ids;
    for (const Edge& e : edges)
      ids.push_back(e.id);
    std::ranges::sort(ids, std::greater<>());
    return ids;
  };
  const RecursionOptionsV1 down{0u, std::nullopt, std::nullopt}, both{std::nullopt, std::nullopt, std::nullopt};
  const std::vector<std::string> small = ladder(5);
  EXPECT_EQ(reached({"f01"}, down), small);
  EXPECT_EQ(followed({"f01"}, down), small);
  EXPECT_EQ(reached({"f05"}, both), followed({"f05"}, both));

  const std::vector<std::string> tall = ladder(30);
  EXPECT_EQ(reached({"f01"}, down), tall);
  // From the top, up: every edge; down a depth of 2: the first function's edges and the second step.
  EXPECT_EQ(reached({"f30"}, RecursionOptionsV1{std::nullopt, 0u, std::nullopt}), tall);
  EXPECT_EQ(reached({"f01"}, RecursionOptionsV1{0u, 1u, std::nullopt}).size(), 29u);
  EXPECT_EQ(reached({"f01"}, RecursionOptionsV1{0u, 2u, std::nullopt}).size(), 29u + 28u);
}

// Among many nodes the walk does not reach, the nodes it reaches are read by their index: the read
// costs what the walk reaches, not the catalog's every node. Its edges are still the same.
TEST_F(WalkReach, TheNodesReachedAreReadByTheirIndexAmongManyOthers) {
  const std::vector<std::string> nodes = {"f1", "f2", "f3"};
  const std::vector<Edge> edges = {{"e2", "f2", "f1"}, {"e3", "f3", "f2"}};
  sql(graph_sql(nodes, std::vector<bool>(nodes.size(), true), edges));
  sql("CREATE INDEX ON walk_nodes (function_id);"
      "INSERT INTO walk_nodes (function_id, ok) SELECT 'other' || n, true FROM generate_series(1, 20000) n;"
      "ANALYZE walk_nodes; ANALYZE walk_edges");
  const RecursionOptionsV1 down{0u, std::nullopt, std::nullopt};
  EXPECT_EQ(reached({"f1"}, down), (std::vector<std::string>{"e3", "e2"}));

  WalkSeeds seed{"function_id", {SqlValue(std::string("f1"))}};
  auto statement = walk_statement(shape, seed, walked_at, down, conditions).value();
  ASSERT_TRUE(statement.has_value());
  std::string plan;
  for (const auto& row : rows(SqlStatement{"EXPLAIN " + statement->text, statement->params}))
    plan += row[0] + "\n";
  EXPECT_EQ(plan.find("Seq Scan on walk_nodes"), std::string::npos) << plan;
}

} // namespace walk_reach_test
