#pragma once
// The directed graph of a project's functions and tables: a multigraph with stable 32-bit node and
// edge indices, the node and edge values of the catalog, and the graphs derived from it.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"

namespace qx::objects {

using GraphIndex = std::uint32_t;
inline constexpr GraphIndex no_graph_index = UINT32_MAX; // reserved: never an index

// Raised when the store is misused (an edge to a node that does not exist) or full.
[[gnu::cold]] QxError graph_store_error(std::string message);

// Nodes and edges in insertion order; every node heads a list of its outgoing and of its incoming
// edges, and a new edge goes to the head of both, so a node's edges are visited newest first.
template <class N, class E> class DiGraph {
public:
  struct Node {
    N value;
    GraphIndex first_out = no_graph_index;
    GraphIndex first_in = no_graph_index;
  };
  struct Edge {
    E value;
    GraphIndex source;
    GraphIndex target;
    GraphIndex next_out = no_graph_index;
    GraphIndex next_in = no_graph_index;
  };

  Result<GraphIndex> add_node(N value) {
    if (nodes_.size() >= no_graph_index)
      return std::unexpected(graph_store_error("graph holds the largest number of nodes"));
    nodes_.push_back(Node{std::move(value)});
    return static_cast<GraphIndex>(nodes_.size() - 1);
  }

  Result<GraphIndex> add_edge(GraphIndex source, GraphIndex target, E value) {
    if (source >= nodes_.size() || target >= nodes_.size())
      return std::unexpected(graph_store_error("edge between indices that are not nodes"));
    if (edges_.size() >= no_graph_index)
      return std::unexpected(graph_store_error("graph holds the largest number of edges"));
    const auto index = static_cast<GraphIndex>(edges_.size());
    edges_.push_back(Edge{std::move(value), source, target, nodes_[source].first_out, nodes_[target].first_in});
    nodes_[source].first_out = index;
    nodes_[target].first_in = index;
    return index;
  }

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  const N& node(GraphIndex i) const { return nodes_[i].value; }
  const Edge& edge(GraphIndex i) const { return edges_[i]; }
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }

  // Outgoing edges of a node, newest first.
  std::vector<GraphIndex> out_edges(GraphIndex n) const {
    std::vector<GraphIndex> out;
    for (GraphIndex e = nodes_[n].first_out; e != no_graph_index; e = edges_[e].next_out)
      out.push_back(e);
    return out;
  }
  // Incoming edges of a node, newest first.
  std::vector<GraphIndex> in_edges(GraphIndex n) const {
    std::vector<GraphIndex> in;
    for (GraphIndex e = nodes_[n].first_in; e != no_graph_index; e = edges_[e].next_in)
      in.push_back(e);
    return in;
  }

private:
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

// The two kinds of node: a function (0) or a table (1).
template <class F, class T> using GraphNode = std::variant<F, T>;

struct GraphOutput {
  std::optional<std::int32_t> output_pos;
  friend auto operator<=>(const GraphOutput&, const GraphOutput&) = default;
};

struct GraphDependency {
  std::int32_t dep_pos = 0;
  bool self_dependency = false;
  friend auto operator<=>(const GraphDependency&, const GraphDependency&) = default;
};

// The three kinds of edge; `versions` holds a versions expression in a built graph and whatever
// a mapping put there (resolved versions in an execution plan).
template <class V> struct OutputEdge {
  V versions;
  GraphOutput output;
  friend auto operator<=>(const OutputEdge&, const OutputEdge&) = default;
};
template <class V> struct TriggerEdge {
  V versions;
  friend auto operator<=>(const TriggerEdge&, const TriggerEdge&) = default;
};
template <class V> struct DependencyEdge {
  V versions;
  GraphDependency dependency;
  friend auto operator<=>(const DependencyEdge&, const DependencyEdge&) = default;
};
// Ordered Output, Trigger, Dependency, then by versions and positions.
template <class V> using GraphEdge = std::variant<OutputEdge<V>, TriggerEdge<V>, DependencyEdge<V>>;

template <class F, class T, class V> using QxGraph = DiGraph<GraphNode<F, T>, GraphEdge<V>>;

struct GraphError {
  static constexpr std::string_view type_name = "GraphError";
  enum class Variant : std::uint16_t { MissingTable = 5000, MissingFunction = 5001 };
  Variant variant;
  Id id;

  static GraphError missing_table(const TableId& id) { return {Variant::MissingTable, id.id()}; }
  static GraphError missing_function(const FunctionId& id) { return {Variant::MissingFunction, id.id()}; }
  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  std::string debug() const;
};

// The graph under construction: equal nodes (same kind, all fields equal) are one node.
template <class F, class T, class V> class QxGraphBuilder {
public:
  using Node = GraphNode<F, T>;

  // The node's index: the existing one of an equal node, or a new one in order of first appearance.
  Result<GraphIndex> add_node(Node node) {
    if (auto found = index_.find(node); found != index_.end())
      return found->second;
    auto added = graph_.add_node(node);
    if (added)
      index_.emplace(std::move(node), *added);
    return added;
  }
  Result<GraphIndex> add_edge(GraphIndex source, GraphIndex target, GraphEdge<V> edge) {
    return graph_.add_edge(source, target, std::move(edge));
  }
  QxGraph<F, T, V> finish() && { return std::move(graph_); }

private:
  QxGraph<F, T, V> graph_;
  std::map<Node, GraphIndex> index_;
};

// The function graph merged by a key per function: one node per distinct key, one edge per distinct
// ordered pair of different keys; no self-loops, no parallel edges.
template <class F, class KeyOf>
DiGraph<std::string, std::monostate> key_graph(const DiGraph<const F*, std::monostate>& functions, KeyOf key_of) {
  DiGraph<std::string, std::monostate> out;
  std::unordered_map<std::string, GraphIndex> by_key;
  std::vector<GraphIndex> to_new(functions.node_count());
  for (GraphIndex i = 0; i < functions.node_count(); ++i) {
    std::string key = key_of(*functions.node(i));
    auto [it, fresh] = by_key.try_emplace(key, no_graph_index);
    if (fresh)
      it->second = out.add_node(std::move(key)).value();
    to_new[i] = it->second;
  }
  std::set<std::pair<GraphIndex, GraphIndex>> seen;
  for (const auto& e : functions.edges()) {
    GraphIndex s = to_new[e.source], d = to_new[e.target];
    if (s != d && seen.emplace(s, d).second)
      out.add_edge(s, d, {}).value();
  }
  return out;
}

// The distinct (function, table, edge) triples of a graph, in their natural order; an edge between
// two functions or two tables is a fault of the caller.
template <class F, class T, class V>
Result<std::set<std::tuple<F, T, GraphEdge<V>>>> relations(const QxGraph<F, T, V>& g) {
  std::set<std::tuple<F, T, GraphEdge<V>>> out;
  for (const auto& e : g.edges()) {
    const auto& a = g.node(e.source);
    const auto& b = g.node(e.target);
    if (a.index() == b.index())
      return std::unexpected(graph_store_error("relation between two nodes of one kind"));
    const F& f = a.index() == 0 ? std::get<0>(a) : std::get<0>(b);
    const T& t = a.index() == 1 ? std::get<1>(a) : std::get<1>(b);
    out.emplace(f, t, e.value);
  }
  return out;
}

} // namespace qx::objects
