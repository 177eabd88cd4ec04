#include "qx/apiserver/extractors.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qx/objects/dxo/function_bodies.hpp"

namespace extractors_test {

using namespace qx::apiserver;
using namespace qx::apiserver::test;

struct Grant {
  std::string user;
};
QX_RECORD(Grant, (user))

// A reader of a one-field record, as the record codecs give them.
std::expected<Grant, JsonReadError> read_grant(std::string_view body) {
  auto value = json_parse(body);
  if (!value)
    return std::unexpected(value.error());
  const auto* object = value->if_object();
  const auto* user = object ? object->if_contains("user") : nullptr;
  if (user == nullptr || !user->is_string())
    return std::unexpected(JsonReadError{false, "missing field `user`" + json_position(body, body.size())});
  return Grant{std::string(user->as_string())};
}

asio::awaitable<Response> grant_route(Request request) {
  auto grant = json_extract<Grant>(request, read_grant);
  if (!grant)
    co_return json_rejection_to_error_status(std::move(grant).error());
  co_return Response::text(200, grant->user);
}

TEST(Extractors, RefusedBodiesAnswer400WithTheReason) {
  ServerLimits limits;
  limits.max_body_bytes = 2 * 1024 * 1024;
  RunningServer server(grant_route, std::nullopt, limits);
  const std::string prefix =
      R"({"code":"JsonError::0000","error":"invalid_request","error_description":"Error deserializing JSON request: )";
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string answer; // the description's rest, or the user read
  };
  const Case cases[] = {
      {"accepted", "application/json", R"({"user":"ann"})", 200, "ann"},
      {"suffix and charset", "application/vnd.api+json; charset=utf-8", R"({"user":"bo"})", 200, "bo"},
      {"no content type", std::nullopt, R"({"user":"ann"})", 400,
       "Expected request with `Content-Type: application/json`"},
      {"text/json", "text/json", R"({"user":"ann"})", 400, "Expected request with `Content-Type: application/json`"},
      {"jsonx", "application/jsonx", R"({"user":"ann"})", 400,
       "Expected request with `Content-Type: application/json`"},
      {"too long", "application/json", std::string(2 * 1024 * 1024 + 1, ' '), 400,
       "Failed to buffer the request body: length limit exceeded"},
      {"data error", "application/json", "{}", 400,
       "Failed to deserialize the JSON body into the target type: missing field `user` at line 1 column 2"},
      {"trailing value", "application/json", R"({"user":"a"} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 14"},
      {"cut short", "application/json", "{\n\"user\":", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 2 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type)
      headers.emplace_back("content-type", *c.content_type);
    Http1Client client(server.port());
    auto res = client.request(http::verb::post, "/grants", c.body, headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.status == 200 ? c.answer : prefix + c.answer + "\"}");
  }
}

TEST(Extractors, ARefusedBodyWritesTwoEvents) {
  CapturedLog log({"qy_apiserver::status::extractors", "qy_apiserver::status::qx_error_status"});
  Request request;
  request.body = "{}";
  auto grant = json_extract<Grant>(request, read_grant);
  ASSERT_FALSE(grant);
  Response res = json_rejection_to_error_status(std::move(grant).error());
  EXPECT_EQ(res.status, 400);
  std::string text = log.text();
  EXPECT_NE(text.find("qy_apiserver::status::extractors error Response error: QxError {"), std::string::npos) << text;
  EXPECT_NE(text.find("qy_apiserver::status::qx_error_status debug qx::error InputError[JsonError::0000] - Error "
                      "deserializing JSON request: Expected request with `Content-Type: application/json`"),
            std::string::npos)
      << text;
}

TEST(Extractors, RawBodiesOverTheLimitAnswer413) {
  Request fits;
  fits.body = "abc";
  EXPECT_EQ(body_bytes(fits).value(), "abc");
  Request large;
  large.body_too_large = true;
  auto refused = body_bytes(large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 413);
  EXPECT_TRUE(refused.error().body.ends_with(
      R"("error":"payload_too_large","error_description":"Failed to buffer the request body: length limit exceeded"})"))
      << refused.error().body;
}

TEST(Extractors, ResolvedProjectIsTakenFromTheExtensions) {
  Request with;
  std::optional<qx::objects::ProjectId> id = qx::objects::ProjectId::new_id();
  with.extensions.insert(*id);
  auto found = project_id_extract(with);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, *id);

  auto missing = project_id_extract(Request{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().body, R"({"code":"ProjectError::1001","error":"not_found",)"
                                  R"("error_description":"`{project}` path segment is missing or empty"})");
}

TEST(Extractors, AnAcceptedBodyIsTracedInItsDiagnosticForm) {
  Handler enable = [](Request request) -> asio::awaitable<Response> {
    auto body = json_extract<qx::objects::dxo::FunctionEnable>(request, json_read<qx::objects::dxo::FunctionEnable>);
    if (!body)
      co_return json_rejection_to_error_status(std::move(body).error());
    co_return Response::text(200, body->enabled.value() ? "on" : "off");
  };
  RunningServer server(enable);
  CapturedLog log({"qy_apiserver::status::extractors"});
  auto res =
      http1(server.port(), http::verb::post, "/enable", R"({"enabled": true})", {{"content-type", "application/json"}});
  EXPECT_EQ(res.body, "on");
  EXPECT_NE(log.text().find("qy_apiserver::status::extractors trace JSON request:\n FunctionEnable {\n"
                            "    enabled: true,\n} \n"),
            std::string::npos)
      << log.text();
}

} // namespace extractors_test
