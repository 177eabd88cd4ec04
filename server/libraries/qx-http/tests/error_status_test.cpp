/*
 * Checks how an error becomes an HTTP answer: its status, error word, description, log event and
 * JSON text. The first test converts a table of kinds while a log capture is open, the second
 * fixes the JSON and the response made from it, and the third maps numeric codes to kinds. The
 * tests share no state.
 */
#include "qx/http/error_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace error_status_test {

using namespace qx;
using namespace qx::http;

struct Case {
  ApiError kind;
  std::uint16_t status;
  std::string word;
  bool hidden; // description replaced, error-level event
};

TEST(ErrorStatus, KindsGiveStatusWordAndDescription) {
  // A raw code may lie outside the HTTP range: 42 and 1200 both answer 500 with the word "error",
  // yet 1200 hides its description and 42 shows it. NotAllowed answers 400, not 405.
  const Case cases[] = {
      {ApiError::InputError, 400, "invalid_request", false},
      {ApiError::NotFound, 404, "not_found", false},
      {ApiError::NotAllowed, 400, "not_allowed", false},
      {ApiError::Forbidden, 403, "forbidden", false},
      {ApiError::NotAuthorized, 401, "unauthorized", false},
      {ApiError::InternalError, 500, "internal_error", true},
      {ApiError::NotImplemented, 501, "not_implemented", true},
      {ApiError::Unexpected, 500, "unexpected", true},
      {ApiError::any(503), 503, "service_unavailable", true},
      {ApiError::any(404), 404, "not_found", false},
      {ApiError::any(418), 418, "i'm_a_teapot", false},
      {ApiError::any(413), 413, "payload_too_large", false},
      {ApiError::any(422), 422, "unprocessable_entity", false},
      {ApiError::any(203), 203, "non_authoritative_information", false},
      {ApiError::any(299), 299, "error", false},
      {ApiError::any(1200), 500, "error", true},
      {ApiError::any(42), 500, "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.debug());
    // The capture must be open before the conversion: it raises the target's level to trace and
    // sees only events written while it lives.
    test::CapturedLog log({"qy_apiserver::status::qx_error_status"});
    auto status = ErrorStatus::from_qx_error(
        QxError::from_located_error(InlineError::at(c.kind, "the source message", {"test::source", "test"})));
    EXPECT_EQ(status.status(), c.status);
    EXPECT_EQ(status.body().error, c.word);
    EXPECT_EQ(status.body().error_description, c.hidden ? "An internal error occurred" : "the source message");
    std::string text = log.text();
    if (c.hidden) {
      // A captured line reads target, level, spans, message, so this match also shows that no span
      // stood before the message.
      EXPECT_NE(text.find(" error QxError {\n"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(" debug qx::error " + std::string(c.kind.name()) + "["), std::string::npos) << text;
      EXPECT_NE(text.find("] - the source message"), std::string::npos) << text;
    }
  }
}

TEST(ErrorStatus, BodyKeysInOrderAndDescriptionLeftOutWhenAbsent) {
  ErrorStatus with(404, {.code = "SqlError::1001", .error = "not_found", .error_description = "[Role] gone"});
  EXPECT_EQ(with.to_json(), R"({"code":"SqlError::1001","error":"not_found","error_description":"[Role] gone"})");
  // An absent description drops its key; it is not written as null.
  ErrorStatus without(400, {.code = "X::0001", .error = "invalid_request", .error_description = std::nullopt});
  EXPECT_EQ(without.to_json(), R"({"code":"X::0001","error":"invalid_request"})");
  Response r = ErrorStatus(with).into_response();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

TEST(ErrorStatus, CodesChooseKindsByThousands) {
  // The thousands decide: 999 / 1000 = 0 gives InputError, 4999 / 1000 = 4 gives NotAuthorized,
  // and 65535, the largest 16-bit code, still gives InternalError.
  const std::pair<std::uint16_t, ApiError> cases[] = {
      {0, ApiError::InputError},       {999, ApiError::InputError},     {1000, ApiError::NotFound},
      {2500, ApiError::NotAllowed},    {3000, ApiError::Forbidden},     {4999, ApiError::NotAuthorized},
      {5000, ApiError::InternalError}, {65535, ApiError::InternalError}};
  for (auto [code, kind] : cases)
    EXPECT_EQ(api_error_from_code(code), kind) << code;
}

} // namespace error_status_test
