// The graph of functions that set one another off, the filtered neighbour walks, and the DOT text
// of an execution plan.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/graph/graph_walks.hpp"
#include "qx/records/plan_dot.hpp"

namespace plan_graph_test {

using namespace qx::objects;

struct Fn {
  std::string name;
  bool enabled = true;
  friend auto operator<=>(const Fn&, const Fn&) = default;
};
struct Tb {
  std::string name;
  friend auto operator<=>(const Tb&, const Tb&) = default;
};
using Graph = QxGraph<Fn, Tb, std::string>;
using Pairs = std::multiset<std::pair<std::string, std::string>>;

// A graph written as edges "f1>a" (output), "a>f2" (trigger), "a~f2" (dependency) and "a~~f2"
// (self-dependency); names starting with "f" are functions, "-" before one marks it disabled, and
// the rest are tables. Nodes are added in order of first mention.
struct Sketch {
  Graph graph;
  std::map<std::string, GraphIndex> index;

  GraphIndex node(std::string name) {
    const bool disabled = name.starts_with('-');
    if (disabled)
      name.erase(0, 1);
    if (auto found = index.find(name); found != index.end())
      return found->second;
    GraphNode<Fn, Tb> value = name.starts_with('f') ? GraphNode<Fn, Tb>(Fn{name, !disabled}) : Tb{name};
    return index[name] = graph.add_node(std::move(value)).value();
  }

  explicit Sketch(const std::vector<std::string>& nodes, const std::vector<std::string>& edges) {
    for (const auto& n : nodes)
      node(n);
    for (const std::string& e : edges) {
      const auto tilde = e.find('~');
      if (tilde == std::string::npos) {
        const auto arrow = e.find('>');
        const GraphIndex s = node(e.substr(0, arrow)), d = node(e.substr(arrow + 1));
        if (graph.node(s).index() == 0)
          graph.add_edge(s, d, OutputEdge<std::string>{"", {}}).value();
        else
          graph.add_edge(s, d, TriggerEdge<std::string>{""}).value();
        continue;
      }
      const bool self = e.compare(tilde, 2, "~~") == 0;
      const GraphIndex s = node(e.substr(0, tilde)), d = node(e.substr(tilde + (self ? 2 : 1)));
      graph.add_edge(s, d, DependencyEdge<std::string>{"HEAD", {0, self}}).value();
    }
  }

  std::vector<std::string> names(const std::vector<GraphIndex>& nodes) const {
    std::vector<std::string> out;
    for (GraphIndex n : nodes) {
      const auto& value = graph.node(n);
      out.push_back(value.index() == 0 ? std::get<0>(value).name : std::get<1>(value).name);
    }
    return out;
  }
};

struct ContractionCase {
  const char* what;
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  Pairs expected;
};

TEST(FunctionGraph, LinksWritersToTheFunctionsTheirTablesTrigger) {
  const std::vector<ContractionCase> cases = {
      {"no tables", {"f1", "f2"}, {}, {}},
      {"chain", {}, {"f1>a", "a>f2", "f2>b", "b>f3"}, {{"f1", "f2"}, {"f2", "f3"}}},
      {"diamond",
       {},
       {"f1>a", "a>f2", "a>f3", "f2>b", "f3>c", "b>f4", "c>f4"},
       {{"f1", "f2"}, {"f1", "f3"}, {"f2", "f4"}, {"f3", "f4"}}},
      {"cycle through two tables", {}, {"f1>a", "a>f2", "f2>b", "b>f1"}, {{"f1", "f2"}, {"f2", "f1"}}},
      {"set off by its own output", {}, {"f1>a", "a>f1"}, {{"f1", "f1"}}},
      {"reads its own output", {}, {"f1>a", "a~~f1"}, {}},
      {"dependency alone", {}, {"f1>a", "a~f2"}, {}},
      {"writers, nothing triggered", {}, {"f1>a", "f2>a"}, {}},
      {"triggers, no writer", {}, {"a>f1", "a>f2"}, {}},
      {"two writers, three triggered",
       {},
       {"f1>a", "f2>a", "a>f3", "a>f4", "a>f5"},
       {{"f1", "f3"}, {"f1", "f4"}, {"f1", "f5"}, {"f2", "f3"}, {"f2", "f4"}, {"f2", "f5"}}},
      {"two tables between one pair", {}, {"f1>a", "a>f2", "f1>b", "b>f2"}, {{"f1", "f2"}, {"f1", "f2"}}},
      {"trigger and dependency on one table", {}, {"f1>a", "a>f2", "a~f2"}, {{"f1", "f2"}}},
      {"disabled functions stay", {"-f1"}, {"f1>a", "a>f2", "f2>b", "b~f3"}, {{"f1", "f2"}}},
  };
  for (const auto& c : cases) {
    Sketch s(c.nodes, c.edges);
    const auto fg = function_graph(s.graph);
    std::size_t functions = 0;
    for (GraphIndex i = 0; i < s.graph.node_count(); ++i)
      functions += s.graph.node(i).index() == 0 ? 1 : 0;
    ASSERT_EQ(fg.node_count(), functions) << c.what;
    // Nodes keep the source's order and point at its values.
    GraphIndex next = 0;
    for (GraphIndex i = 0; i < s.graph.node_count(); ++i) {
      if (const Fn* f = std::get_if<0>(&s.graph.node(i))) {
        EXPECT_EQ(fg.node(next++), f) << c.what;
      }
    }
    Pairs got;
    for (const auto& e : fg.edges())
      got.emplace(fg.node(e.source)->name, fg.node(e.target)->name);
    EXPECT_EQ(got, c.expected) << c.what;
  }
  Sketch disabled({"-f1"}, {"f1>a", "a>f2"});
  EXPECT_FALSE(function_graph(disabled.graph).node(0)->enabled);
}

TEST(FunctionGraph, EdgesFollowTheAdjacencyOrder) {
  // Newest edge first on both sides: f2 wrote a after f1, and f4 was set off after f3.
  Sketch s({}, {"f1>a", "f2>a", "a>f3", "a>f4"});
  const auto fg = function_graph(s.graph);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& e : fg.edges())
    order.emplace_back(fg.node(e.source)->name, fg.node(e.target)->name);
  EXPECT_EQ(order,
            (std::vector<std::pair<std::string, std::string>>{{"f2", "f4"}, {"f2", "f3"}, {"f1", "f4"}, {"f1", "f3"}}));
}

TEST(NeighbourWalks, PassOverDependencies) {
  // f1 writes a, which sets off f2 and which f2 reads; f2 writes b and reads it back.
  Sketch s({}, {"f1>a", "a>f2", "a~f2", "f2>b", "b~~f2"});
  const GraphIndex f1 = s.index.at("f1"), a = s.index.at("a"), f2 = s.index.at("f2"), b = s.index.at("b");
  using Names = std::vector<std::string>;
  EXPECT_EQ(s.names(targets_without_dependencies(s.graph, a)), Names{"f2"});
  EXPECT_EQ(s.names(sources_without_dependencies(s.graph, f2)), Names{"a"});
  EXPECT_EQ(s.names(targets_without_dependencies(s.graph, f1)), Names{"a"});
  EXPECT_EQ(s.names(sources_without_dependencies(s.graph, b)), Names{"f2"});
}

struct PlanSketch {
  CatalogGraph graph;
  CollectionId collection = CollectionId(Id::new_id());

  GraphIndex function(const std::string& name) {
    return graph
        .add_node(FunctionNode{collection, CollectionName::from_stored("sales"), FunctionId(Id::new_id()),
                               FunctionVersionId::parse(Id::new_id().to_text()).value(),
                               FunctionName::from_stored(name), Enabled(true), GroupId(Id::new_id())})
        .value();
  }
  GraphIndex table(const std::string& name) {
    return graph
        .add_node(TableNode{collection, CollectionName::from_stored("sales"),
                            FunctionVersionId::parse(Id::new_id().to_text()).value(), TableId(Id::new_id()),
                            TableVersionId(Id::new_id()), TableName::from_stored(name), Private(false), System(false)})
        .value();
  }
};

// A versions expression as its text, as the plans' labels write it.
std::string versions_text(const TableVersions& versions) { return versions.to_string(); }

TEST(PlanDot, AttributesOfNodesAndEdges) {
  EXPECT_EQ(plan_dot_node_attributes(GraphNode<Fn, Tb>(Fn{"f"})), "shape=circle");
  EXPECT_EQ(plan_dot_node_attributes(GraphNode<Fn, Tb>(Tb{"t"})), "shape=box");
  const struct {
    std::string versions;
    std::string expected;
  } dependencies[] = {{"HEAD", "label=\"HEAD\""},
                      {"HEAD~2", "label=\"HEAD~2\""},
                      {"HEAD~1,HEAD", "label=\"HEAD~1,HEAD\""},
                      {"INITIAL..HEAD", "label=\"INITIAL..HEAD\""},
                      {"", "label=\"\""}};
  for (const auto& d : dependencies) {
    const GraphEdge<TableVersions> edge =
        DependencyEdge<TableVersions>{parse_versions_expression(d.versions).value(), {1, false}};
    EXPECT_EQ(plan_dot_edge_attributes(edge, versions_text), d.expected) << d.versions;
  }
  EXPECT_EQ(plan_dot_edge_attributes(GraphEdge<TableVersions>(OutputEdge<TableVersions>{{}, {3}}), versions_text), "");
  EXPECT_EQ(plan_dot_edge_attributes(GraphEdge<TableVersions>(TriggerEdge<TableVersions>{{}}), versions_text), "");
  // Another versions payload renders through the caller's text.
  const GraphEdge<int> resolved = DependencyEdge<int>{7, {0, true}};
  EXPECT_EQ(plan_dot_edge_attributes(resolved, [](int v) { return std::to_string(v); }), "label=\"7\"");
}

TEST(PlanDot, TextOfAPlan) {
  PlanSketch s;
  EXPECT_EQ(plan_dot_text(s.graph, versions_text), "digraph {\n}\n");
  const GraphIndex f = s.function("load"), t = s.table("orders"), g = s.function("say \"hi\"\\\nnow");
  s.graph.add_edge(f, t, OutputEdge<TableVersions>{{}, {0}}).value();
  s.graph.add_edge(t, g, DependencyEdge<TableVersions>{parse_versions_expression("HEAD").value(), {0, false}}).value();
  EXPECT_EQ(plan_dot_text(s.graph, versions_text), "digraph {\n"
                                                   "    0 [ label = \"sales/load\" shape=circle]\n"
                                                   "    1 [ label = \"sales/orders\" shape=box]\n"
                                                   "    2 [ label = \"sales/say \\\"hi\\\"\\\\\\lnow\" shape=circle]\n"
                                                   "    0 -> 1 [ ]\n"
                                                   "    1 -> 2 [ label=\"HEAD\"]\n"
                                                   "}\n");
}

} // namespace plan_graph_test
