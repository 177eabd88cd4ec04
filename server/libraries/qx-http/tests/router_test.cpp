/*
 * Checks the router from both ends: two tests send real requests through a `RunningServer`, the
 * other two only build route tables that must be rejected. Routes are gathered on a `Router`,
 * combined by merging, nesting and layering, then consumed by `into_handler()`, which yields
 * either a handler or an error. Chained route calls report nothing themselves, so a bad table
 * shows up only at that last step.
 */
#include "qx/http/router.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qx/http/routes.hpp"

namespace router_test {

using namespace qx::http;
using namespace qx::http::test;

Handler public_handler() { return api_path_space(sample_version_group(), web_ui_page).into_handler().value(); }

TEST(Router, GetRoutesAnswerHeadAndOtherMethodsAre405WithAllow) {
  RunningServer server(public_handler());
  Http1Client client(server.port());
  auto head = client.request(http::verb::head, "/api/v1/projects/p/collections");
  EXPECT_EQ(head.status, 200);
  // GET follows HEAD because its body size is the length HEAD must have announced while sending no
  // body.
  auto get = client.request(http::verb::get, "/api/v1/projects/p/collections");
  EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size())) << get.body;
  EXPECT_EQ(head.body, "");
  auto put = client.request(http::verb::put, "/api/v1/projects/p/collections", "x");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers["allow"], "GET,HEAD,POST");
}

asio::awaitable<Response> no_key(Request&) { co_return Response::text(401, "no key"); }

// A layer that admits only requests carrying the key.
Handler guarded(Handler inner) {
  // Not a coroutine itself: it passes on the awaitable of the chosen branch, so a request without
  // the key never reaches `inner`. Only the header's presence counts, not its value.
  return [inner = std::move(inner)](Request& request) {
    return request.headers.contains("x-key") ? inner(request) : no_key(request);
  };
}

TEST(Router, MarkedRoutesRefuseOtherMethodsBehindTheLayersAddedLater) {
  Router marked;
  marked.route(Method::Get, "/a/{id}", echo_params).route(Method::Post, "/a/{id}", echo_params);
  // Marks only the routes of this router, before the merge. PUT without a key therefore gives 401
  // on `/api/a/1`, where the layer answers first, but 405 on `/api/b`.
  marked.refuse_other_methods_behind_layers();
  Router routes;
  routes.route(Method::Get, "/b", ping_handler);
  routes.merge(std::move(marked));
  // Added after the merge, so that the layer also covers the routes that came from `marked`.
  routes.layer(guarded);
  Router outer;
  outer.nest("/api", std::move(routes));
  RunningServer server(std::move(outer).into_handler().value());
  struct Case {
    http::verb method;
    std::string target;
    bool key;
    unsigned status;
    std::string allow;
  };
  const Case cases[] = {
      {http::verb::put, "/api/a/1", false, 401, ""},
      {http::verb::put, "/api/a/1", true, 405, "GET,HEAD,POST"},
      {http::verb::delete_, "/api/a/1", true, 405, "GET,HEAD,POST"},
      {http::verb::post, "/api/a/1", false, 401, ""},
      {http::verb::post, "/api/a/1", true, 200, ""},
      // Routes that were not marked are refused before their layers.
      {http::verb::put, "/api/b", false, 405, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Http1Client client(server.port());
    auto res = c.key ? client.request(c.method, c.target, "", {{"x-key", "1"}}) : client.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers["allow"], c.allow);
  }
}

TEST(Router, RouteTableDefectsAreReported) {
  {
    Router r;
    r.route(Method::Get, "/a", ping_handler).route(Method::Get, "/a", ping_handler);
    EXPECT_FALSE(std::move(r).into_handler());
  }
  {
    // Each router is valid with its one fallback; the merge makes the conflict.
    Router a, b;
    a.fallback(ping_handler);
    b.fallback(ping_handler);
    a.merge(std::move(b));
    EXPECT_FALSE(std::move(a).into_handler());
  }
  {
    Router outer, inner;
    inner.route(Method::Get, "/x", ping_handler);
    outer.nest("/", std::move(inner));
    EXPECT_FALSE(std::move(outer).into_handler());
  }
  {
    Router r;
    // The catch-all is followed by another segment.
    r.route(Method::Get, "/{*rest}/x", ping_handler);
    EXPECT_FALSE(std::move(r).into_handler());
  }
}

// Clients may see these codes in a start-up failure: they are fixed values, not source lines.
TEST(Router, RouteTableDefectsKeepTheirFixedCodes) {
  struct Case {
    std::vector<std::string> paths;
    std::string code;
  };
  // The third pair differs in more than length: the same position is called `one` in one path and
  // `two` in the other.
  const Case cases[] = {
      {{"/a", "/a"}, "qx_apiserver::router::251"},
      {{"/{*rest}/x"}, "qx_apiserver::router::261"},
      {{"/p/{one}", "/p/{two}/x"}, "qx_apiserver::router::273"},
  };
  for (const Case& c : cases) {
    Router r;
    for (const std::string& path : c.paths)
      r.route(Method::Get, path, ping_handler);
    auto handler = std::move(r).into_handler();
    // Must stop the test here, since `error()` may not be read from a result that holds a handler.
    ASSERT_FALSE(handler) << c.code;
    EXPECT_EQ(handler.error().code(), c.code);
  }
}

} // namespace router_test
