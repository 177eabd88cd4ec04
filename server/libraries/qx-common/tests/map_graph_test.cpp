/*
 * Runs map_graph over the shared sample graph with small lambdas as node and edge mappers, once
 * where both succeed and twice where one fails. The failure cases share a call log captured by
 * reference, so what the mappers recorded shows how far the mapping got before it stopped.
 */
#include "qx/common/map_graph.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/testing/graph_sample.hpp"

namespace map_graph_test {

using namespace qx::objects;

using namespace qx::testing::graph_sample;

// Every node and edge keeps its index and its kind, with the mapped versions in place.
TEST(MapGraph, KeepsIndicesAndKinds) {
  auto g = sample();
  auto node_mapper = [](const GraphNode<Fn, Tb>& n) -> qx::Result<GraphNode<Fn, Tb>> { return n; };
  auto edge_mapper = [](const GraphEdge<std::string>& e, const GraphNode<Fn, Tb>&,
                        const GraphNode<Fn, Tb>&) -> qx::Result<int> {
    // The mapped value is the length of the versions string, so it differs in type from the input
    // and can be checked by number.
    return static_cast<int>(std::visit([](const auto& x) { return x.versions.size(); }, e));
  };
  auto mapped = map_graph<Fn, Tb, int>(g, node_mapper, edge_mapper);
  ASSERT_TRUE(mapped.has_value());
  // The counts are asserted, not just expected, because the loop below uses the same indices on
  // both graphs.
  ASSERT_EQ(mapped->node_count(), g.node_count());
  for (GraphIndex i = 0; i < g.node_count(); ++i)
    EXPECT_EQ(mapped->node(i), g.node(i));
  ASSERT_EQ(mapped->edge_count(), g.edge_count());
  for (GraphIndex i = 0; i < g.edge_count(); ++i) {
    EXPECT_EQ(mapped->edge(i).source, g.edge(i).source);
    EXPECT_EQ(mapped->edge(i).target, g.edge(i).target);
    EXPECT_EQ(mapped->edge(i).value.index(), g.edge(i).value.index());
  }
  // The four characters of "HEAD" give 4; std::get would throw if the edge had changed to another
  // kind.
  EXPECT_EQ(std::get<DependencyEdge<int>>(mapped->edge(3).value).versions, 4); // "HEAD"
  EXPECT_TRUE(std::get<DependencyEdge<int>>(mapped->edge(6).value).dependency.self_dependency);
}

// A node mapper's failure is the answer, unchanged, and nothing after it is mapped; so is an edge
// mapper's, after every node.
TEST(MapGraph, StopsAtTheFirstFailure) {
  auto g = sample();
  std::vector<std::string> calls;
  auto failure = [](const char* text) {
    return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, text, {"test::cannot_map", "test"}));
  };
  auto name_of = [](const GraphNode<Fn, Tb>& n) { return std::visit([](const auto& value) { return value.name; }, n); };
  auto failing_node = [&](const GraphNode<Fn, Tb>& n) -> qx::Result<GraphNode<Fn, Tb>> {
    // Logged before the check, so the failing node itself appears in the list.
    calls.push_back(name_of(n));
    if (calls.back() == "b")
      return failure("cannot map b");
    return n;
  };
  auto counted_edge = [&](const GraphEdge<std::string>&, const GraphNode<Fn, Tb>&,
                          const GraphNode<Fn, Tb>&) -> qx::Result<int> {
    calls.push_back("edge");
    return 0;
  };
  auto mapped = map_graph<Fn, Tb, int>(g, failing_node, counted_edge);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().message(), "cannot map b");
  // An exact match also proves that no "edge" entry was added.
  EXPECT_EQ(calls, (std::vector<std::string>{"f1", "f2", "f3", "a", "b"}));

  // Without this, the five entries from the first run would inflate the size compared with
  // node_count() below.
  calls.clear();
  std::size_t edges = 0;
  auto same_node = [&](const GraphNode<Fn, Tb>& n) -> qx::Result<GraphNode<Fn, Tb>> {
    calls.push_back(name_of(n));
    return n;
  };
  auto failing_edge = [&](const GraphEdge<std::string>&, const GraphNode<Fn, Tb>&,
                          const GraphNode<Fn, Tb>&) -> qx::Result<int> {
    // Counting before comparing makes the second call fail with edges at 2; a third call would
    // leave 3.
    if (++edges == 2)
      return failure("cannot map the second edge");
    return 0;
  };
  mapped = map_graph<Fn, Tb, int>(g, same_node, failing_edge);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().message(), "cannot map the second edge");
  EXPECT_EQ(calls.size(), g.node_count());
  EXPECT_EQ(edges, 2u);
}

} // namespace map_graph_test
