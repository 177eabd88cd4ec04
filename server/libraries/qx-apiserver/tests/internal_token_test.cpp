// The internal-token layer on a real server: a token admits only the call it was issued for.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "../../qx-http/tests/fixture.hpp"
#include "qx/apiserver/path_spaces.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/http/router.hpp"
#include "qx/http/routes.hpp"
#include "qx/records/envelope.hpp"
#include "token_support.hpp"

namespace internal_token_test {

using namespace qx::apiserver;
using namespace qx::http;
using namespace qx::http::test;
using namespace qx::apiserver::test;
using qx::common::HttpMethod;
using qx::common::PathParam;

// These patterns leave out the /api/v1 prefix that internal_path_space puts in front. Requests,
// forged scopes and the expected log text spell out the full path, while token_for takes the short
// form.
constexpr std::string_view callback = "/internal/workers/{worker_id}/callback";
constexpr std::string_view status = "/internal/executions/{execution_id}/runs/{run_id}/status";

// Answers what the layer handed over.
boost::asio::awaitable<Response> echo_context(Request& request) {
  // A null context means the layer passed the request on without attaching one. The answer is then
  // a 200 with another body, so tests that compare the body notice it.
  const auto* ctx = request.extensions.get<qx::records::RequestContext>();
  if (ctx == nullptr)
    co_return Response::text(200, "no context");
  co_return Response::text(200, fmt::format("internal={} user={} token={}", ctx->internal, ctx->user_id.to_text(),
                                            request.extensions.get<qx::objects::AccessToken>() != nullptr));
}

// The log spans the handler runs in.
boost::asio::awaitable<Response> span_path(Request&) {
  // Outside any span the pointer is null and the answer is a dash.
  const auto* span = qx::common::current_log_span();
  co_return Response::text(200, span ? span->path() : "-");
}

Handler internal_api() {
  // The layer checks with the same key configuration that token_for and the tests sign with; a
  // different one would turn every admitted case into a decoding failure.
  auto state = std::make_shared<LayerState>();
  state->jwt = std::make_shared<const qx::common::JwtConfig>(layer_jwt());
  Router version;
  // The callback path is routed for GET as well as POST, and a message route shares its worker_id
  // parameter. Thus a token used with the wrong method or route still reaches the layer and is
  // refused there, instead of failing in the router for want of a match.
  version.route(Method::Post, callback, echo_context);
  version.route(Method::Get, callback, echo_context);
  version.route(Method::Get, status, echo_context);
  version.route(Method::Post, "/internal/workers/{worker_id}/message", echo_context);
  version.route(Method::Get, "/internal/workers/{worker_id}/span", span_path);
  version.route_layer(internal_token_layer(state));
  return internal_path_space(std::move(version)).into_handler().value();
}

// Issues a token through the server's own issuing function and cuts the "Bearer " scheme off the
// header it returns, so that tests can put the bare token behind a scheme of their choice, or
// behind none.
std::string token_for(HttpMethod method, std::string_view route, std::vector<PathParam> params) {
  auto issued =
      qx::common::issue_internal_token(layer_jwt(), "127.0.0.1:1", std::move(method), route, params, {}, false);
  std::string header = issued.value().headers.at("authorization");
  return header.substr(std::string_view("Bearer ").size());
}

// The code and description are filled just for answers other than 200; on success they stay empty
// and the body is what counts.
struct Answer {
  unsigned status;
  std::string code;
  std::string description;
  std::string body;
};

// An authorization of nullopt sends no such header at all. An answer other than 200 must be a JSON
// object with string members code and error_description: at and as_string throw otherwise, and the
// test fails.
Answer call(std::uint16_t port, http::verb verb, std::string target, std::optional<std::string> authorization) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (authorization)
    headers.emplace_back("authorization", *authorization);
  auto res = http1(port, verb, std::move(target), {}, headers);
  Answer a{res.status, {}, {}, res.body};
  if (res.status != 200) {
    auto v = boost::json::parse(res.body).as_object();
    a.code = v.at("code").as_string().c_str();
    a.description = v.at("error_description").as_string().c_str();
  }
  return a;
}

TEST(InternalTokenLayer, AdmitsOnlyTheCallTheTokenWasIssuedFor) {
  RunningServer server(internal_api());
  ASSERT_TRUE(server.ok()) << *server.error();
  // Both tokens are properly issued, so each 401 below stems from a difference between token and
  // call. Code and description are the same for every kind of difference, so the answer does not
  // tell the caller which part failed to match.
  std::string worker_a = token_for(HttpMethod::post(), callback, {{"worker_id", "worker-a"}});
  std::string run = token_for(HttpMethod::get(), status, {{"execution_id", "e1"}, {"run_id", "r1"}});
  const std::string mismatch = "Internal token does not authorize this request";
  struct Case {
    std::string name;
    http::verb verb;
    std::string target;
    std::string token;
    unsigned status;
    std::string code;
  };
  // In the last case %2D is the encoded form of "-", so worker%2Da must be decoded to worker-a
  // before it is compared with the binding.
  std::vector<Case> cases = {
      {"its own call", http::verb::post, "/api/v1/internal/workers/worker-a/callback", worker_a, 200, ""},
      {"worker A's token for worker B", http::verb::post, "/api/v1/internal/workers/worker-b/callback", worker_a, 401,
       "InternalTokenError::4012"},
      {"another method", http::verb::get, "/api/v1/internal/workers/worker-a/callback", worker_a, 401,
       "InternalTokenError::4012"},
      {"another route, same binding", http::verb::post, "/api/v1/internal/workers/worker-a/message", worker_a, 401,
       "InternalTokenError::4012"},
      {"two bindings", http::verb::get, "/api/v1/internal/executions/e1/runs/r1/status", run, 200, ""},
      {"second binding differs", http::verb::get, "/api/v1/internal/executions/e1/runs/r2/status", run, 401,
       "InternalTokenError::4012"},
      {"percent-decoded value", http::verb::post, "/api/v1/internal/workers/worker%2Da/callback", worker_a, 200, ""},
  };
  for (const auto& c : cases) {
    auto a = call(server.port(), c.verb, c.target, "Bearer " + c.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      // Comparing the whole body also shows that the context is marked internal and that no access
      // token was placed beside it.
      EXPECT_EQ(a.body, "internal=true user=00000000000000000000000000 token=false") << c.name;
    } else {
      EXPECT_EQ(a.code, c.code) << c.name;
      EXPECT_EQ(a.description, mismatch) << c.name;
    }
  }
}

TEST(InternalTokenLayer, AdmittedCallsRunInsideTheInternalTokenRequestSpan) {
  RunningServer server(internal_api());
  CapturedLog log({"qx_apiserver::layers::internal_token"});
  constexpr std::string_view route = "/internal/workers/{worker_id}/span";
  auto a = call(server.port(), http::verb::get, "/api/v1/internal/workers/w1/span",
                "Bearer " + token_for(HttpMethod::get(), route, {{"worker_id", "w1"}}));
  EXPECT_EQ(a.status, 200u);
  // The span holds the route pattern with its prefix, not the path called: w1 appears as
  // {worker_id}. The comparison is exact, so an additional enclosing span would fail it too.
  EXPECT_EQ(a.body, "internal_token_request{scope=/api/v1/internal/workers/{worker_id}/span}");
}

TEST(InternalTokenLayer, BindingsMustMatchTheRouteParametersInNumber) {
  RunningServer server(internal_api());
  ASSERT_TRUE(server.ok());
  // Tokens the server would not issue for this route; signed with its key all the same.
  auto forged = [](std::string_view bindings) {
    // Doubled braces are fmt's escape for single ones in the JSON. The braces inside status are
    // left alone, because fmt does not scan its arguments for placeholders.
    return forge(fmt::format(R"({{"jti":"000g40o40k30e209185go38e1s","kind":"internal","method":"GET",)"
                             R"("scope":"/api/v1{}","bindings":{}}})",
                             status, bindings));
  };
  struct Case {
    std::string name;
    std::string token;
    unsigned status;
  };
  // The renamed binding keeps the right number and the right values, so neither a count nor a
  // comparison of values alone would refuse it. The empty object guards against a check that loops
  // over the token's bindings and passes when there are none.
  std::vector<Case> cases = {
      {"exact bindings", forged(R"({"execution_id":"e1","run_id":"r1"})"), 200},
      {"one binding more", forged(R"({"execution_id":"e1","extra":"x","run_id":"r1"})"), 401},
      {"one binding less", forged(R"({"execution_id":"e1"})"), 401},
      {"a binding renamed", forged(R"({"execution_id":"e1","run":"r1"})"), 401},
      {"no bindings", forged("{}"), 401},
  };
  for (const auto& c : cases) {
    auto a = call(server.port(), http::verb::get, "/api/v1/internal/executions/e1/runs/r1/status", "Bearer " + c.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.code, "InternalTokenError::4012") << c.name;
    }
  }
}

TEST(InternalTokenLayer, MissingOrUndecodableTokensAreRefused) {
  RunningServer server(internal_api());
  ASSERT_TRUE(server.ok());
  std::string good = token_for(HttpMethod::post(), callback, {{"worker_id", "w"}});
  // A genuine access token from the same configuration: a good signature does not make it an
  // internal token.
  auto access = qx::common::issue_access_token(layer_jwt(), {qx::objects::Id::new_id(), 4'000'000'000}).value();
  // Method, scope, binding and key all fit the call, so the kind is the one reason left to refuse
  // it.
  std::string other_kind =
      forge(R"({"jti":"000g40o40k30e209185go38e1s","kind":"external","method":"POST",)"
            R"("scope":"/api/v1/internal/workers/{worker_id}/callback","bindings":{"worker_id":"w"}})");
  // The same fitting claims with kind internal, signed with a different secret, so the signature
  // alone must lead to the refusal.
  std::string wrong_key =
      forge(R"({"jti":"000g40o40k30e209185go38e1s","kind":"internal","method":"POST",)"
            R"("scope":"/api/v1/internal/workers/{worker_id}/callback","bindings":{"worker_id":"w"}})",
            "another-secret");
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string code;
    std::string description_start;
  };
  // Code 4010 covers headers from which no bearer token can be taken, 4011 a token that does not
  // decode. With two blanks the scheme matches and the second blank becomes part of the token,
  // hence 4011; a byte outside ASCII makes the header unreadable as text, hence 4010.
  std::vector<Case> cases = {
      {"no header", std::nullopt, "InternalTokenError::4010", "Missing internal token"},
      {"lower-case scheme", "bearer " + good, "InternalTokenError::4010", "Missing internal token"},
      {"no scheme", good, "InternalTokenError::4010", "Missing internal token"},
      {"not text", "Bearer " + good + "\xe9", "InternalTokenError::4010", "Missing internal token"},
      {"two blanks", "Bearer  " + good, "InternalTokenError::4011",
       "Invalid internal token: Could not decode JWT token"},
      {"access token", "Bearer " + access, "InternalTokenError::4011",
       "Invalid internal token: Could not decode JWT token"},
      {"another kind", "Bearer " + other_kind, "InternalTokenError::4011",
       "Invalid internal token: Internal token has unexpected kind: external"},
      {"another key", "Bearer " + wrong_key, "InternalTokenError::4011",
       "Invalid internal token: Could not decode JWT token"},
  };
  for (const auto& c : cases) {
    auto a = call(server.port(), http::verb::post, "/api/v1/internal/workers/w/callback", c.header);
    EXPECT_EQ(a.status, 401u) << c.name;
    EXPECT_EQ(a.code, c.code) << c.name;
    // Compares the start alone, leaving room for detail after the expected words.
    EXPECT_TRUE(a.description.starts_with(c.description_start)) << c.name << ": " << a.description;
  }
}

TEST(InternalTokenLayer, RefusalsAreLoggedUnderTheLayersTarget) {
  RunningServer server(internal_api());
  ASSERT_TRUE(server.ok());
  CapturedLog log({"qx_apiserver::layers::internal_token"});
  std::string worker_a = token_for(HttpMethod::post(), callback, {{"worker_id", "worker-a"}});
  // Three refusals in a row: a mismatch, an undecodable token and no header. Their answers are
  // ignored here, as other tests check them.
  call(server.port(), http::verb::post, "/api/v1/internal/workers/worker-b/callback", "Bearer " + worker_a);
  call(server.port(), http::verb::post, "/api/v1/internal/workers/worker-b/callback", "Bearer x.y.z");
  call(server.port(), http::verb::post, "/api/v1/internal/workers/worker-b/callback", std::nullopt);
  std::string text = log.text();
  // The logged path is the route pattern as well, so worker-b does not appear in this line.
  EXPECT_NE(text.find("error internal token does not authorize this request scope=\"/api/v1/internal/workers/"
                      "{worker_id}/callback\" method=\"POST\" path=\"/api/v1/internal/workers/{worker_id}/callback\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning decode failed: JwtDecodingError("), std::string::npos) << text;
  // A missing header is not logged by the layer: two events in all.
  std::size_t events = 0;
  // Each event is counted by its target followed by a blank; searching on from at + 1 steps past
  // the match just counted.
  for (std::size_t at = text.find("qx_apiserver::layers::internal_token "); at != std::string::npos;
       at = text.find("qx_apiserver::layers::internal_token ", at + 1))
    ++events;
  EXPECT_EQ(events, 2u) << text;
}

} // namespace internal_token_test
