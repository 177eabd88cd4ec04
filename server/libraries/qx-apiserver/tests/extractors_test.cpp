/*
 * Checks how request bodies become typed records or raw bytes, and what a client and the log see
 * when a body is refused. Some tests send requests over HTTP to a running server; others build a
 * Request in memory and run the extractor to completion with run_async. Handlers pass a failed
 * extraction to json_rejection_to_error_status, while refusal() keeps only its message. Expected
 * texts are compared down to line and column, so a change in wording or position breaks them.
 */
#include "qx/apiserver/extractors.hpp"

#include <array>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "../../qx-http/tests/fixture.hpp"
#include "../../qx-http/tests/h2_client.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/testing/async.hpp"

namespace extractors_test {

using namespace qx::apiserver;
using namespace qx::http;
using namespace qx::http::test;

// Two lower-case digits a byte, so 0x0a gives "0a". Reading each byte as unsigned char keeps
// values from 0x80 up from turning negative.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Its one field is required: "{}" is refused with "missing field `user`".
struct Grant {
  std::string user;
};
QX_RECORD(Grant, (user))

asio::awaitable<Response> grant_route(Request& request) {
  // A failure comes back as a value, not an exception, and is moved on to become the response. The
  // record is read only after that check.
  auto grant = co_await json_extract<Grant>(request, json_read<Grant>);
  if (!grant)
    co_return json_rejection_to_error_status(std::move(grant).error());
  co_return Response::text(200, grant->user);
}

TEST(Extractors, RefusedBodiesAnswer400WithTheReason) {
  RunningServer server(grant_route);
  // The JSON string is left open at the end; the comparison below adds the reason and then closes
  // the string and the object.
  const std::string prefix =
      R"({"code":"JsonError::0000","error":"invalid_request","error_description":"Error deserializing JSON request: )";
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string answer; // the description's rest, or the user read
  };
  // The limit is 2 MiB, or 2097152 bytes. "too long" is one byte over; "longest" is 13 bytes of
  // JSON padded with spaces to exactly the limit, so trailing blanks count but do no harm. Columns
  // count from 1: in the trailing value case the first object takes 12 characters and a blank the
  // 13th, so the second opens at 14.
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
      {"longest", "application/json", R"({"user":"cy"})" + std::string(2 * 1024 * 1024 - 13, ' '), 200, "cy"},
      {"data error", "application/json", "{}", 400,
       "Failed to deserialize the JSON body into the target type: missing field `user` at line 1 column 2"},
      {"trailing value", "application/json", R"({"user":"a"} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 14"},
      {"cut short", "application/json", "{\n\"user\":", 400,
       "Failed to parse the request body as JSON: incomplete JSON at line 2 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type)
      headers.emplace_back("content-type", *c.content_type);
    // Each case has its own connection, so whatever a refused body leaves unread cannot run into
    // the next case.
    Http1Client client(server.port());
    auto res = client.request(http::verb::post, "/grants", c.body, headers);
    EXPECT_EQ(res.status, c.status);
    // The reason is pasted in without JSON escaping, which works because these reasons contain
    // backticks but no double quotes.
    EXPECT_EQ(res.body, c.status == 200 ? c.answer : prefix + c.answer + "\"}");
  }
}

TEST(Extractors, ARefusedBodyWritesTwoEvents) {
  CapturedLog log({"qy_apiserver::status::extractors", "qy_apiserver::status::qx_error_status"});
  Request request;
  // No content type is set, and "{}" would also fail for its missing user. The log naming the
  // content type shows that it is checked before the body is parsed.
  request.body = RequestBody::of("{}");
  auto grant = qx::testing::run_async([&] { return json_extract<Grant>(request, json_read<Grant>); });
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

// Hashes the body as it streams through and answers its length and digest.
asio::awaitable<Response> digest_route(Request& request) {
  // The deleter frees the digest context on the early return after a read error as well as at the
  // end.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  // The body is hashed piece by piece through this one buffer, so memory use does not grow with
  // its size.
  std::array<char, 10000> piece;
  std::size_t size = 0;
  while (true) {
    auto n = co_await request.body.stream()->read_some(piece);
    if (!n)
      co_return Response::text(400, n.error().message);
    // A read of zero bytes means the end of the body; a failed read was already answered above
    // with a 400.
    if (*n == 0)
      break;
    size += *n;
    // Only the first *n bytes are new. Past them the buffer still holds data from an earlier read,
    // or nothing defined.
    EVP_DigestUpdate(digest.get(), piece.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), out, &length);
  co_return Response::text(200,
                           std::to_string(size) + " " + hex(std::string_view(reinterpret_cast<char*>(out), length)));
}

TEST(Extractors, RawBodiesReachTheHandlerWholeAtAnySize) {
  RunningServer server(digest_route);
  // 5242887 bytes, well over the 2 MiB that JSON bodies are held to, so a raw body must not meet
  // that limit. The extra 7 keep the length off a round boundary.
  std::string large(5 * 1024 * 1024 + 7, '\0');
  // The bytes run 0, 138, 25 and so on, repeating every 251. That period does not divide the
  // 10000-byte buffer, so a piece lost, doubled or out of place would change the digest.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 7919) % 251);
  unsigned char expected[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(large.data()), large.size(), expected);
  const std::string answer =
      std::to_string(large.size()) + " " + hex(std::string_view(reinterpret_cast<char*>(expected), sizeof expected));
  Http1Client h1(server.port());
  EXPECT_EQ(h1.request(http::verb::post, "/raw", large).body, answer);
  // The connection goes on after a body read whole.
  EXPECT_EQ(h1.request(http::verb::post, "/raw", "").body, "0 " + hex_sha256(""));
  // The same port and handler are used over HTTP/2, and the answer must match the HTTP/1 one byte
  // for byte.
  H2Client h2(server.port());
  EXPECT_EQ(h2.wait(h2.submit("POST", "/raw", large)).body, answer);
}

TEST(Extractors, ResolvedProjectIsTakenFromTheExtensions) {
  Request with;
  std::optional<qx::objects::ProjectId> id = qx::objects::ProjectId::new_id();
  with.extensions.insert(*id);
  auto found = project_id_extract(with);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, *id);

  // The error is a finished response, not a message: a handler can return it as it is. It has the
  // same code and description that the project layer gives for a route without the segment.
  auto missing = project_id_extract(Request{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().body, R"({"code":"ProjectError::1001","error":"not_found",)"
                                  R"("error_description":"`{project}` path segment is missing or empty"})");
}

TEST(Extractors, AnAcceptedBodyIsTracedInItsDiagnosticForm) {
  Handler enable = [](Request& request) -> asio::awaitable<Response> {
    auto body = co_await json_extract<qx::records::FunctionEnable>(request, json_read<qx::records::FunctionEnable>);
    if (!body)
      co_return json_rejection_to_error_status(std::move(body).error());
    co_return Response::text(200, body->enabled.value() ? "on" : "off");
  };
  RunningServer server(enable);
  CapturedLog log({"qy_apiserver::status::extractors"});
  auto res =
      http1(server.port(), http::verb::post, "/enable", R"({"enabled": true})", {{"content-type", "application/json"}});
  EXPECT_EQ(res.body, "on");
  // The text is the record after reading, with its type name and four-space indent, not the JSON
  // that was sent. The blank between the closing brace and the newline is part of what is matched.
  EXPECT_NE(log.text().find("qy_apiserver::status::extractors trace JSON request:\n FunctionEnable {\n"
                            "    enabled: true,\n} \n"),
            std::string::npos)
      << log.text();
}

// Sets the content type so that a refusal comes from the body and not from the header check.
Request json_request(std::string body) {
  Request request;
  request.headers.set("content-type", "application/json");
  request.body = RequestBody::of(std::move(body));
  return request;
}

// The description of a refused body, or "ok".
template <class Extract> std::string refusal(Extract extract, std::string body) {
  // Built anew on each call, so an extractor that consumes the body never sees one already read.
  // It outlives the coroutine because run_async waits for the result.
  Request request = json_request(std::move(body));
  return qx::testing::run_async([&]() -> asio::awaitable<std::string> {
    auto value = co_await extract(request);
    co_return value ? std::string("ok") : value.error().message();
  });
}

TEST(Extractors, WorkerResponseMessageReadsWithLocatedErrors) {
  const std::string de = "Error deserializing JSON request: Failed to deserialize the JSON body into the target type: ";
  const std::string table = R"({"status":"Done","context":{"Function":{"output":[)";
  // The first two cases show that an unknown field is ignored and a null context accepted. In the
  // others, the path before the message leads to the faulty value, and the column is where reading
  // stopped: the closing brace for a missing field, the end of the second key for a duplicate, the
  // end of the value for a bad one. In {"status":"done"} the value ends at column 16.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"Done","extra":{"a":[1]}})", "ok"},
      {R"({"status":"Done","context":null})", "ok"},
      {"{}", de + "missing field `status` at line 1 column 2"},
      {R"({"status":"Done","status":"Done"})", de + "duplicate field `status` at line 1 column 25"},
      {R"({"status":"done"})", de + "status: unknown variant `done`, expected one of `Running`, `Done`, `Failed`, "
                                    "`Stopped` at line 1 column 16"},
      {R"({"status":"Done","action":"go"})",
       de + "action: unknown variant `go`, expected one of `start`, `stop`, `notify` at line 1 column 30"},
      {R"({"status":"Done","context":{"Other":{}}})",
       de + "context: unknown variant `Other`, expected `Function` at line 1 column 35"},
      {R"({"status":"Done","context":{"Function":{}}})",
       de + "context.Function: missing field `output` at line 1 column 41"},
      {table + R"({"Data":{"table":"b"}}]}}})", de + "context.Function.output[0].Data: missing field `info` at line 1 "
                                                     "column 71"},
      {table + R"({"Data":{"table":"b","info":{"column_count":1,"row_count":"3","schema_hash":"h"}}}]}}})",
       de + "context.Function.output[0].Data.info.row_count: invalid type: string \"3\", expected i64 at line 1 "
            "column 111"},
      {R"({"status":"Done"} 1)", "Error deserializing JSON request: Failed to parse the request body as JSON: trailing "
                                 "characters at line 1 column 19"},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(refusal(json_extract_response_message, body), expected) << body;
}

TEST(Extractors, SimplePermissionGrantNamesTheMissingUser) {
  EXPECT_EQ(refusal(json_extract_simple_permission_grant, "{}"),
            "Error deserializing JSON request: Failed to deserialize the JSON body into the target type: missing "
            "field `user` at line 1 column 2");
}

// Well-formed JSON that does not fit the record is a data error, whatever its shape, but for an array
// longer than the record: that is a syntax error.
TEST(Extractors, WellFormedJsonThatDoesNotFitIsADataError) {
  auto read_enable = [](const Request& request) {
    return json_extract<qx::records::FunctionEnable>(request, json_read<qx::records::FunctionEnable>);
  };
  for (std::string body : {"[]", R"({"enabled": 1})", "true"})
    EXPECT_TRUE(refusal(read_enable, body)
                    .starts_with(
                        "Error deserializing JSON request: Failed to deserialize the JSON body into the target type: "))
        << body << ": " << refusal(read_enable, body);
  // An array fills the record's fields in order: true goes to enabled and false is one too many.
  // Column 12 is the last letter of that second element. An empty array is too short instead, and
  // so counts among the data errors above.
  EXPECT_EQ(refusal(read_enable, "[true, false]"),
            "Error deserializing JSON request: Failed to parse the request body as JSON: invalid length 2, expected "
            "fewer elements in array at line 1 column 12");
}

TEST(Extractors, WorkerResponseMessageIsTracedWithVariantNames) {
  CapturedLog log({"qy_apiserver::status::extractors"});
  Request request = json_request(R"({"action":"stop","status":"Stopped"})");
  auto message = qx::testing::run_async([&] { return json_extract_response_message(request); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->action, qx::objects::MessageAction::Stop);
  // The JSON says "stop" while the trace prints Stop, the name of the enum value. Only the start
  // of the record is matched, so its remaining fields are left open.
  EXPECT_NE(log.text().find("JSON request:\n ResponseMessagePayload {\n    action: Stop,\n"), std::string::npos)
      << log.text();
}

} // namespace extractors_test
