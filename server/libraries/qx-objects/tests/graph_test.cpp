#include "qx/objects/graph/graph_walks.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/testing/graph_sample.hpp"

namespace graph_test {

using namespace qx::objects;

using namespace qx::testing::graph_sample;

TEST(QxGraph, EdgesOfANodeAreVisitedNewestFirst) {
  auto g = sample();
  EXPECT_EQ(g.node_count(), 6u);
  EXPECT_EQ(g.edge_count(), 7u);
  EXPECT_EQ(g.in_edges(1), (std::vector<GraphIndex>{4, 3, 2})); // f2: from b, then a (dependency, trigger)
  EXPECT_EQ(g.out_edges(0), (std::vector<GraphIndex>{1, 0}));
  DiGraph<int, int> small;
  small.add_node(1).value();
  auto bad = small.add_edge(0, 1, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().api_error(), qx::ApiError::InternalError);
}

TEST(QxGraph, FunctionGraphFollowsTriggersOnly) {
  auto g = sample();
  auto fg = function_graph(g);
  ASSERT_EQ(fg.node_count(), 3u);
  std::multiset<std::pair<std::string, std::string>> edges;
  for (const auto& e : fg.edges())
    edges.emplace(fg.node(e.source)->name, fg.node(e.target)->name);
  // f1 -> f2 through the trigger on a; the dependencies on a and b and f3 reading its own output
  // link nothing.
  EXPECT_EQ(edges, (std::multiset<std::pair<std::string, std::string>>{{"f1", "f2"}}));

  auto kg = key_graph(fg, [](const Fn& f) { return f.name == "f3" ? std::string("f1") : f.name; });
  ASSERT_EQ(kg.node_count(), 2u);
  ASSERT_EQ(kg.edge_count(), 1u);
  EXPECT_EQ(kg.node(kg.edge(0).source), "f1");
  auto one = key_graph(fg, [](const Fn&) { return std::string("k"); });
  EXPECT_EQ(one.node_count(), 1u);
  EXPECT_EQ(one.edge_count(), 0u); // merged, no self-loop left
}

TEST(QxGraph, TableGraphLinksWhatAFunctionReadsToWhatItWrites) {
  // The sample: f2 reads a and b but writes nothing; f3 reads only its own output c.
  EXPECT_EQ(table_graph(sample()).edge_count(), 0u);

  // g reads x, is triggered by y, writes z and w and reads its own z; h reads w and writes x.
  Builder b;
  auto g = add(b, Fn{"g"}), h = add(b, Fn{"h"});
  auto x = add(b, Tb{"x"}), y = add(b, Tb{"y"}), z = add(b, Tb{"z"}), w = add(b, Tb{"w"});
  link(b, x, g, DependencyEdge<std::string>{"HEAD", {0, false}});
  link(b, y, g, TriggerEdge<std::string>{""});
  link(b, g, z, OutputEdge<std::string>{"", {0}});
  link(b, g, w, OutputEdge<std::string>{"", {1}});
  link(b, z, g, DependencyEdge<std::string>{"HEAD^", {1, true}});
  link(b, w, h, DependencyEdge<std::string>{"HEAD", {0, false}});
  link(b, h, x, OutputEdge<std::string>{"", {0}});
  const auto graph = std::move(b).finish();
  auto tg = table_graph(graph);
  ASSERT_EQ(tg.node_count(), 4u);
  EXPECT_EQ(tg.node(0)->name, "x"); // the tables in node order
  std::multiset<std::pair<std::string, std::string>> edges;
  for (const auto& e : tg.edges())
    edges.emplace(tg.node(e.source)->name, tg.node(e.target)->name);
  EXPECT_EQ(edges, (std::multiset<std::pair<std::string, std::string>>{{"x", "z"}, {"x", "w"}, {"w", "x"}}));
}

TEST(QxGraph, RelationsAreDistinctAndOrdered) {
  auto g = sample();
  auto r = relations(g).value();
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(std::get<0>(*r.begin()).name, "f1");
  EXPECT_EQ(std::get<2>(*r.begin()).index(), 0u); // Output comes first
  GraphError missing = GraphError::missing_table(TableId());
  EXPECT_EQ(qx::QxError(missing).code(), "GraphError::5000");
  EXPECT_EQ(missing.message(),
            "Missing table information for table with ID '00000000000000000000000000' in contextual map");
}

} // namespace graph_test
