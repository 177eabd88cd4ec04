#pragma once
// A graph of the same shape with every node value and every edge's versions mapped. The mappers may
// wait (on the database, on storage): all node mappers run concurrently, then all edge mappers, and
// the results keep their indices whatever order they finish in.

#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/common/error_codes.hpp"
#include "qx/objects/graph/qx_graph.hpp"

namespace qx::objects {

namespace detail {
// Runs one awaitable per index concurrently; the first failure (in completion order) is the result
// and cancels what has not finished. Each result is held in an optional, so that values with no
// default (a node of the catalog graph) can be results too.
template <class T> boost::asio::awaitable<std::optional<Result<T>>> held(boost::asio::awaitable<Result<T>> task) {
  co_return co_await std::move(task);
}

template <class T, class Make> boost::asio::awaitable<Result<std::vector<T>>> run_all(std::size_t count, Make make) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, held<T>(make(std::size_t{0})), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    ops.push_back(asio::co_spawn(ex, held<T>(make(i)), asio::deferred));
  if (ops.empty())
    co_return std::vector<T>{};
  // Kept whole: g++ 12 destroys structured bindings of a coroutine twice.
  auto done = co_await asio::experimental::make_parallel_group(std::move(ops))
                  .async_wait(
                      [](std::exception_ptr e, const std::optional<Result<T>>& r) {
                        return e || !r || !*r ? asio::cancellation_type::all : asio::cancellation_type::none;
                      },
                      asio::use_awaitable);
  auto& order = std::get<0>(done);
  auto& exceptions = std::get<1>(done);
  auto& results = std::get<2>(done);
  for (std::size_t i : order) {
    if (exceptions[i] || !results[i])
      co_return std::unexpected(QxError(InlineError::at(ApiError::InternalError, "graph mapping was interrupted",
                                                        qx::common::codes::graph_mapping_interrupted)));
    if (!*results[i])
      co_return std::unexpected(std::move(*results[i]).error());
  }
  std::vector<T> out;
  out.reserve(count);
  for (auto& r : results)
    out.push_back(std::move(**r));
  co_return out;
}

template <class V2, class V> GraphEdge<V2> with_versions(const GraphEdge<V>& edge, V2 versions) {
  return std::visit(
      [&](const auto& e) -> GraphEdge<V2> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OutputEdge<V>>)
          return OutputEdge<V2>{std::move(versions), e.output};
        else if constexpr (std::is_same_v<E, TriggerEdge<V>>)
          return TriggerEdge<V2>{std::move(versions)};
        else
          return DependencyEdge<V2>{std::move(versions), e.dependency};
      },
      edge);
}
} // namespace detail

// NodeMapper: (const GraphNode<F, T>&) -> awaitable<Result<GraphNode<F2, T2>>>.
// EdgeMapper: (const GraphEdge<V>&, const GraphNode<F, T>& source, const GraphNode<F, T>& target)
//             -> awaitable<Result<V2>>.
template <class F2, class T2, class V2, class F, class T, class V, class NodeMapper, class EdgeMapper>
boost::asio::awaitable<Result<QxGraph<F2, T2, V2>>> map_graph(const QxGraph<F, T, V>& g, NodeMapper node_mapper,
                                                              EdgeMapper edge_mapper) {
  using Node2 = GraphNode<F2, T2>;
  QX_CO_TRY(auto nodes, co_await detail::run_all<Node2>(
                            g.node_count(), [&](std::size_t i) -> boost::asio::awaitable<Result<Node2>> {
                              co_return co_await node_mapper(g.node(static_cast<GraphIndex>(i)));
                            }));

  QX_CO_TRY(auto versions,
            co_await detail::run_all<V2>(g.edge_count(), [&](std::size_t i) -> boost::asio::awaitable<Result<V2>> {
              const auto& e = g.edge(static_cast<GraphIndex>(i));
              co_return co_await edge_mapper(e.value, g.node(e.source), g.node(e.target));
            }));

  QxGraph<F2, T2, V2> out;
  for (auto& n : nodes)
    if (auto added = out.add_node(std::move(n)); !added)
      co_return std::unexpected(std::move(added).error());
  for (GraphIndex i = 0; i < g.edge_count(); ++i) {
    const auto& e = g.edge(i);
    if (auto added = out.add_edge(e.source, e.target, detail::with_versions(e.value, std::move(versions[i]))); !added)
      co_return std::unexpected(std::move(added).error());
  }
  co_return out;
}

} // namespace qx::objects
