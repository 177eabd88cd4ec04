#include "qx/common/map_graph.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "qx/testing/graph_sample.hpp"

namespace map_graph_test {

using namespace qx::objects;
namespace asio = boost::asio;

using namespace qx::testing::graph_sample;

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
      co_return qx::fail(
          qx::InlineError::at(qx::ApiError::InternalError, "cannot map b", {"test::cannot_map", "test"}));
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
