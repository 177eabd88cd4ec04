// The arguments a handler takes before it calls its service: the caller's context, the path and the
// query records, each refused with its own answer on a real server.

#include <gtest/gtest.h>

#include "../../qx-http/tests/fixture.hpp"
#include "qx/apiserver/extractors.hpp"
#include "qx/http/router.hpp"
#include "qx/records/params.hpp"

namespace request_extractors_test {

using namespace qx::apiserver;
using namespace qx::http;
using namespace qx::http::test;
using qx::records::AtTimeParam;
using qx::records::RequestContext;
using qx::records::TableParam;

} // namespace request_extractors_test
namespace qx::apiserver {
struct TestUncommittedParam {
  // False is also the value when the query leaves the key out, as the cases without "uncommitted"
  // show.
  bool uncommitted = false;
};
QX_RECORD(TestUncommittedParam, (uncommitted))
QX_RECORD_DEFAULTS(TestUncommittedParam, "uncommitted")
} // namespace qx::apiserver
namespace request_extractors_test {

// Takes its arguments in declaration order; the first refusal answers.
asio::awaitable<Response> table_route(Request& request) {
  // The context comes before the path and the query, so a request without one gets 500 even if its
  // collection and instant are also bad. Each error is itself a response and is moved out as the
  // answer.
  auto ctx = request_context_extract(request);
  if (!ctx)
    co_return std::move(ctx).error();
  auto path = path_extract<TableParam>(request);
  if (!path)
    co_return std::move(path).error();
  auto at = query_extract<AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  // The same query string is read a second time into another record. Each read has to pass over
  // keys it does not know, or "at=1000&uncommitted=true&other=1" would be refused.
  auto flags = query_extract<qx::apiserver::TestUncommittedParam>(request);
  if (!flags)
    co_return std::move(flags).error();
  co_return Response::text(200, fmt::format("{}/{} at={} uncommitted={}", path->collection.to_string(),
                                            path->table.to_string(), at->at.millis(), flags->uncommitted));
}

Layer with_context() {
  return [](Handler inner) -> Handler {
    // The coroutine reaches `inner` through the closure and not through its own frame, so the
    // returned handler must outlive every call in progress.
    return [inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      // The insertion has to precede the inner call, because `request_context_extract` looks for
      // the context on the request.
      request.extensions.insert(RequestContext::for_internal());
      co_return co_await inner(request);
    };
  };
}

Handler routes() {
  Router guarded;
  guarded.route(Method::Get, "/p/{project}/c/{collection}/t/{table}", table_route);
  // The layer goes on before the merge, so the "/bare" route joins without a context; the 500 case
  // depends on that.
  guarded.route_layer(with_context());
  Router bare;
  bare.route(Method::Get, "/bare/{project}/c/{collection}/t/{table}", table_route);
  guarded.merge(std::move(bare));
  return std::move(guarded).into_handler().value();
}

TEST(RequestExtractors, ArgumentsAreTakenInOrderAndTheFirstRefusalAnswers) {
  RunningServer server(routes());
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string target;
    unsigned status;
    std::string body_start;
  };
  // A repeated key is refused and not settled by the first or last value, and "yes" is no boolean.
  // Bodies are compared by their start, which leaves the detail after a refusal's fixed prefix
  // open.
  std::vector<Case> cases = {
      {"/p/proj/c/coll/t/tab?at=1000", 200, "coll/tab at=1000 uncommitted=false"},
      {"/p/proj/c/coll/t/tab?at=1000&uncommitted=true&other=1", 200, "coll/tab at=1000 uncommitted=true"},
      {"/p/proj/c/coll/t/tab?at=1000&uncommitted=yes", 400, "Failed to deserialize query string: "},
      {"/p/proj/c/coll/t/tab?at=1&at=2", 400, "Failed to deserialize query string: unsupported value"},
      {"/p/proj/c/coll/t/tab?at=soon", 400, "Failed to deserialize query string: "},
      {"/p/proj/c/~nope/t/tab?at=1", 400, "Invalid URL: "},
      // Without the layer the context is missing, whatever else is wrong.
      {"/bare/proj/c/~nope/t/tab?at=soon", 500, "Missing request extension"},
  };
  for (const auto& c : cases) {
    auto res = http1(server.port(), http::verb::get, c.target);
    EXPECT_EQ(res.status, c.status) << c.target << ": " << res.body;
    EXPECT_TRUE(res.body.starts_with(c.body_start)) << c.target << ": " << res.body;
    // Each refusal, the missing context included, must be plain text.
    if (c.status != 200) {
      EXPECT_TRUE(res.headers["content-type"].starts_with("text/plain")) << c.target;
    }
  }
}

TEST(RequestExtractors, AnAbsentInstantIsTheTimeOfTheRequest) {
  RunningServer server(routes());
  ASSERT_TRUE(server.ok());
  // Taken before the request and in milliseconds, the unit the handler prints, so it is a lower
  // bound for the default instant.
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto res = http1(server.port(), http::verb::get, "/p/proj/c/coll/t/tab");
  // A refusal has to end the test here, since the parsing below needs a body that contains "at=".
  ASSERT_EQ(res.status, 200u) << res.body;
  // Adding 3 skips "at=" itself. In "coll/tab at=1000 uncommitted=false" the match is at 9, the
  // digits start at 12 and the next space is at 16, which leaves "1000".
  auto at_pos = res.body.find("at=") + 3;
  long long at = std::stoll(res.body.substr(at_pos, res.body.find(' ', at_pos) - at_pos));
  EXPECT_GE(at, before);
  // The upper bound allows a minute, so a slow run still passes while a wrong unit or a far-off
  // instant does not.
  EXPECT_LE(at, before + 60'000);
}

} // namespace request_extractors_test
