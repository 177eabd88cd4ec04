#pragma once
// A graph of the same shape with every node value and every edge's versions mapped, each keeping its
// index: the nodes first, in index order, then the edges. The mappers read nothing as they map (what
// they need was read before, in as few statements as the reads allow), so each is called in turn and
// the first failure ends the mapping. Spawning a task per node and per edge to await them together
// cost more than the mapping itself: 40 ms of a 1,000-function chain's execute, 3-9 ms without.

#include <utility>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/graph/qx_graph.hpp"

namespace qx::objects {

namespace detail {
template <class V2, class V> GraphEdge<V2> with_versions(const GraphEdge<V>& edge, V2 versions) {
  return std::visit(
      [&](const auto& e) -> GraphEdge<V2> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OutputEdge<V>>)
          return GraphEdge<V2>(std::in_place_type<OutputEdge<V2>>, std::move(versions), e.output);
        else if constexpr (std::is_same_v<E, TriggerEdge<V>>)
          return GraphEdge<V2>(std::in_place_type<TriggerEdge<V2>>, std::move(versions));
        else
          return GraphEdge<V2>(std::in_place_type<DependencyEdge<V2>>, std::move(versions), e.dependency);
      },
      edge);
}
} // namespace detail

// NodeMapper: (const GraphNode<F, T>&) -> Result<GraphNode<F2, T2>>.
// EdgeMapper: (const GraphEdge<V>&, const GraphNode<F, T>& source, const GraphNode<F, T>& target) -> Result<V2>.
template <class F2, class T2, class V2, class F, class T, class V, class NodeMapper, class EdgeMapper>
Result<QxGraph<F2, T2, V2>> map_graph(const QxGraph<F, T, V>& g, NodeMapper node_mapper, EdgeMapper edge_mapper) {
  QxGraph<F2, T2, V2> out;
  for (GraphIndex i = 0; i < g.node_count(); ++i) {
    Result<GraphNode<F2, T2>> node = node_mapper(g.node(i));
    if (!node)
      return std::unexpected(std::move(node).error());
    if (auto added = out.add_node(std::move(*node)); !added)
      return std::unexpected(std::move(added).error());
  }
  for (GraphIndex i = 0; i < g.edge_count(); ++i) {
    const auto& e = g.edge(i);
    Result<V2> versions = edge_mapper(e.value, g.node(e.source), g.node(e.target));
    if (!versions)
      return std::unexpected(std::move(versions).error());
    if (auto added = out.add_edge(e.source, e.target, detail::with_versions(e.value, std::move(*versions))); !added)
      return std::unexpected(std::move(added).error());
  }
  return out;
}

} // namespace qx::objects
