// The API's path spaces on a real server: the routes under "/api/v1", the API's not-found answers for
// the other paths under "/api", and the web user interface (public) or nothing (internal) elsewhere.
#include "qx/apiserver/path_spaces.hpp"

#include <gtest/gtest.h>

#include "../../qx-http/tests/fixture.hpp"
#include "qx/http/routes.hpp"

namespace path_spaces_test {

using namespace qx::apiserver;
using namespace qx::http;
using namespace qx::http::test;

// Each call builds a fresh handler: the sample version group supplies the routes under "/api/v1",
// and `web_ui_page` answers outside "/api".
Handler public_handler() { return public_path_space(sample_version_group(), web_ui_page).into_handler().value(); }

// The code is fixed: it names the fallback's module and a line that no edit moves.
const std::string not_found_body =
    R"({"code":"qx_apiserver::apiserver::v1::80","error":"not_found","error_description":"API endpoint not found"})";

TEST(PathSpaces, RoutesFallbacksAndWebInterface) {
  // The server must be up before the table runs, as the assertion below ends the test if it did
  // not start.
  RunningServer server(public_handler());
  ASSERT_TRUE(server.ok());
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // A routed body is the matched pattern followed by each captured parameter. Captures are decoded
  // only after the path is split into segments, so "c%2Fd" stays one segment and arrives as "c/d",
  // and the query string takes no part in matching. A trailing slash or an empty segment matches
  // no route. "/api" counts as a whole segment, so "/apixyz" goes to the web interface. "a%zz"
  // fits a route but cannot be decoded, hence 400 and not 404.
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
    // The expectations below do not stop the loop, so the trace tells which target a failure
    // belongs to.
    SCOPED_TRACE(c.target);
    auto res = client.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(PathSpaces, InternalHasItsOwnFallbackAndNoWebInterface) {
  Router version;
  // The route is registered without "/api/v1", which the path space puts in front: the request
  // below asks for "/api/v1/internal/ping".
  version.route(Method::Get, "/internal/ping", ping_handler);
  RunningServer server(internal_path_space(std::move(version)).into_handler().value());
  Http1Client client(server.port());
  EXPECT_EQ(client.request(http::verb::get, "/api/v1/internal/ping").status, 200);
  auto missing = client.request(http::verb::get, "/api/v1/internal/nothing");
  EXPECT_EQ(missing.status, 404);
  // The two literals join into one JSON text. Its code differs from the one in `not_found_body`,
  // which proves that the internal fallback answered.
  EXPECT_EQ(missing.body, R"({"code":"qx_apiserver::apiserver::internal::7","error":"not_found",)"
                          R"("error_description":"Internal API endpoint not found"})");
  auto outside = client.request(http::verb::get, "/index.html");
  EXPECT_EQ(outside.status, 404);
  // The empty body tells this 404 apart from the API's JSON answer.
  EXPECT_EQ(outside.body, "");
}

} // namespace path_spaces_test
