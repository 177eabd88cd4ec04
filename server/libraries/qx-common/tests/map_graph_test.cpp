#include "qx/common/map_graph.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace map_graph_test {

using namespace qx::objects;
namespace asio = boost::asio;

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

GraphIndex add(Builder& b, GraphNode<Fn, Tb> n) { return b.add_node(std::move(n)).value(); }
void link(Builder& b, GraphIndex s, GraphIndex d, GraphEdge<std::string> e) { b.add_edge(s, d, std::move(e)).value(); }

// f1 outputs a and b; f2 is triggered by a and depends on a and b; f3 depends on its own output c.
Graph sample() {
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

// Mappers that finish in reverse order of their index still give results in index order.
TEST(MapGraph, KeepsIndicesAndStopsAtTheFirstFailure) {
  auto g = sample();
  asio::io_context io;
  std::optional<qx::Result<QxGraph<Fn, Tb, int>>> mapped;
  auto node_mapper = [&](const GraphNode<Fn, Tb>& n) -> asio::awaitable<qx::Result<GraphNode<Fn, Tb>>> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10 - n.index() * 5));
    co_await t.async_wait(asio::use_awaitable);
    co_return n;
  };
  auto edge_mapper = [&](const GraphEdge<std::string>& e, const GraphNode<Fn, Tb>&,
                         const GraphNode<Fn, Tb>&) -> asio::awaitable<qx::Result<int>> {
    co_return static_cast<int>(std::visit([](const auto& x) { return x.versions.size(); }, e));
  };
  asio::co_spawn(io, map_graph<Fn, Tb, int>(g, node_mapper, edge_mapper),
                 [&](std::exception_ptr, qx::Result<QxGraph<Fn, Tb, int>> r) { mapped.emplace(std::move(r)); });
  io.run();
  ASSERT_TRUE(mapped && mapped->has_value());
  const auto& m = **mapped;
  ASSERT_EQ(m.node_count(), g.node_count());
  for (GraphIndex i = 0; i < g.node_count(); ++i)
    EXPECT_EQ(m.node(i), g.node(i));
  EXPECT_EQ(std::get<DependencyEdge<int>>(m.edge(3).value).versions, 4); // "HEAD"
  EXPECT_TRUE(std::get<DependencyEdge<int>>(m.edge(6).value).dependency.self_dependency);

  auto failing = [&](const GraphNode<Fn, Tb>& n) -> asio::awaitable<qx::Result<GraphNode<Fn, Tb>>> {
    if (n.index() == 1 && std::get<1>(n).name == "b")
      co_return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, "cannot map b"));
    co_return n;
  };
  mapped.reset();
  io.restart();
  asio::co_spawn(io, map_graph<Fn, Tb, int>(g, failing, edge_mapper),
                 [&](std::exception_ptr, qx::Result<QxGraph<Fn, Tb, int>> r) { mapped.emplace(std::move(r)); });
  io.run();
  ASSERT_TRUE(mapped && !mapped->has_value());
  EXPECT_EQ(mapped->error().message(), "cannot map b");
}

} // namespace map_graph_test
