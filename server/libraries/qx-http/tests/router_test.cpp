#include "qx/http/router.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qx/http/routes.hpp"

namespace router_test {

using namespace qx::http;
using namespace qx::http::test;

// The route and its parameters; the router's refusal of parameters it cannot read, as a reader of them
// answers it.
asio::awaitable<Response> echo_params(Request& request) {
  if (request.params.refusal())
    co_return Response::text(400, *request.params.refusal());
  std::string body(request.route);
  for (const auto& [name, value] : request.params)
    body += "|" + name + "=" + value;
  co_return Response::text(200, body);
}

asio::awaitable<Response> web_ui(Request& request) {
  if (request.method != Method::Get && request.method != Method::Head)
    co_return Response::text(405, "Method not allowed");
  co_return Response::text(200, "index.html");
}

Handler public_handler() {
  Router version;
  version.route(Method::Get, "/ping", ping_handler);
  version.route(Method::Get, "/projects/{project}/collections", echo_params);
  version.route(Method::Post, "/projects/{project}/collections", echo_params);
  version.route(Method::Get, "/projects/{project}/collections/{collection}", echo_params);
  version.route(Method::Get, "/resources/{*path}", echo_params);
  return public_path_space(std::move(version), web_ui).into_handler().value();
}

// The code is fixed: it names the fallback's module and a line that no edit moves.
const std::string not_found_body =
    R"({"code":"qx_apiserver::apiserver::v1::80","error":"not_found","error_description":"API endpoint not found"})";

TEST(Router, PathSpaceRoutesFallbacksAndWebInterface) {
  RunningServer server(public_handler());
  ASSERT_TRUE(server.ok());
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {http::verb::get, "/api/v1/ping", 200, ""},
      {http::verb::get, "/api/v1/projects/sales/collections", 200,
       "/api/v1/projects/{project}/collections|project=sales"},
      {http::verb::post, "/api/v1/projects/~0abc/collections?x=1", 200,
       "/api/v1/projects/{project}/collections|project=~0abc"},
      {http::verb::get, "/api/v1/projects/a%20b/collections/c%2Fd", 200,
       "/api/v1/projects/{project}/collections/{collection}|project=a b|collection=c/d"},
      {http::verb::get, "/api/v1/resources/conns/foo.svg", 200, "/api/v1/resources/{*path}|path=conns/foo.svg"},
      {http::verb::get, "/api/v1/nothing-here", 404, not_found_body},
      {http::verb::get, "/api/v1/ping/", 404, not_found_body},
      {http::verb::get, "/api/v1/projects//collections", 404, not_found_body},
      {http::verb::get, "/api/nothing", 404, not_found_body},
      {http::verb::get, "/api", 404, not_found_body},
      {http::verb::get, "/api/v1", 404, not_found_body},
      {http::verb::delete_, "/api/v2/x", 404, not_found_body},
      {http::verb::get, "/collections", 200, "index.html"},
      {http::verb::get, "/apixyz", 200, "index.html"},
      {http::verb::get, "/", 200, "index.html"},
      {http::verb::post, "/", 405, "Method not allowed"},
      {http::verb::get, "/api/v1/projects/a%zz/collections", 400,
       "Invalid URL: Cannot parse `a%zz` with percent-decoding"},
  };
  Http1Client client(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, GetRoutesAnswerHeadAndOtherMethodsAre405WithAllow) {
  RunningServer server(public_handler());
  Http1Client client(server.port());
  auto head = client.request(http::verb::head, "/api/v1/projects/p/collections");
  EXPECT_EQ(head.status, 200);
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
  return [inner = std::move(inner)](Request& request) {
    return request.headers.contains("x-key") ? inner(request) : no_key(request);
  };
}

TEST(Router, MarkedRoutesRefuseOtherMethodsBehindTheLayersAddedLater) {
  Router marked;
  marked.route(Method::Get, "/a/{id}", echo_params).route(Method::Post, "/a/{id}", echo_params);
  marked.refuse_other_methods_behind_layers();
  Router routes;
  routes.route(Method::Get, "/b", ping_handler);
  routes.merge(std::move(marked));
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
    ASSERT_FALSE(handler) << c.code;
    EXPECT_EQ(handler.error().code(), c.code);
  }
}

TEST(Router, InternalPathSpaceHasItsOwnFallbackAndNoWebInterface) {
  Router version;
  version.route(Method::Get, "/internal/ping", ping_handler);
  RunningServer server(internal_path_space(std::move(version)).into_handler().value());
  Http1Client client(server.port());
  EXPECT_EQ(client.request(http::verb::get, "/api/v1/internal/ping").status, 200);
  auto missing = client.request(http::verb::get, "/api/v1/internal/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"qx_apiserver::apiserver::internal::7","error":"not_found",)"
                          R"("error_description":"Internal API endpoint not found"})");
  auto outside = client.request(http::verb::get, "/index.html");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "");
}

} // namespace router_test
