#pragma once
// A small graph of named functions and tables, shared by the tests of the graph code and of its
// mapping.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "qx/objects/graph/qx_graph.hpp"

namespace qx::testing::graph_sample {

using namespace qx::objects;

struct Fn {
  std::string name;
  friend auto operator<=>(const Fn&, const Fn&) = default;
};
struct Tb {
  std::string name;
  friend auto operator<=>(const Tb&, const Tb&) = default;
};
using Graph = QxGraph<Fn, Tb, std::string>;
using Builder = QxGraphBuilder<Fn, Tb, std::string>;

inline GraphIndex add(Builder& b, GraphNode<Fn, Tb> n) { return b.add_node(std::move(n)).value(); }
inline void link(Builder& b, GraphIndex s, GraphIndex d, GraphEdge<std::string> e) {
  b.add_edge(s, d, std::move(e)).value();
}

// f1 outputs a and b; f2 is triggered by a and depends on a and b; f3 depends on its own output c.
inline Graph sample() {
  Builder b;
  auto f1 = add(b, Fn{"f1"}), f2 = add(b, Fn{"f2"}), f3 = add(b, Fn{"f3"});
  auto a = add(b, Tb{"a"}), tb = add(b, Tb{"b"}), c = add(b, Tb{"c"});
  EXPECT_EQ(add(b, Fn{"f1"}), f1); // equal nodes are one node
  link(b, f1, a, OutputEdge<std::string>{"", {0}});
  link(b, f1, tb, OutputEdge<std::string>{"", {1}});
  link(b, a, f2, TriggerEdge<std::string>{""});
  link(b, a, f2, DependencyEdge<std::string>{"HEAD", {0, false}});
  link(b, tb, f2, DependencyEdge<std::string>{"HEAD^", {1, false}});
  link(b, f3, c, OutputEdge<std::string>{"", {}});
  link(b, c, f3, DependencyEdge<std::string>{"HEAD^", {0, true}});
  return std::move(b).finish();
}

} // namespace qx::testing::graph_sample
