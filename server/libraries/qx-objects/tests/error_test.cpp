/*
 * Checks how typed error values turn into a QxError and how failures travel through functions and
 * coroutines that return a Result. The small structs below supply a type_name, a code() and a
 * message(), and the conversion tests read back the domain, code text, kind and message that come
 * out of them. Some of the same structs then act as failures in short chains of helpers, first
 * plain functions and then awaitables, whose tests check which failure comes out and how far the
 * chain ran. Expected texts are spelled out in full, so a change in the library's wording or
 * format shows up here.
 */
#include "qx/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "qx/objects/types/addresses.hpp"
#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/testing/async.hpp"

namespace error_test {

using qx::ApiError;
using qx::QxError;

// Small error types shaped like the modules' own.
struct PrivateTableError {
  static constexpr std::string_view type_name = "PrivateTableError";
  std::string table;
  // Code 0 falls in the lowest thousand, so the converted error is an InputError and prints as
  // "PrivateTableError::0000".
  std::uint16_t code() const { return 0; }
  std::string message() const { return "Table '" + table + "' is private"; }
};

struct DownloadBundleError {
  static constexpr std::string_view type_name = "DownloadBundleError";
  // First code of the NotFound thousand. With no api_error() in the struct, the kind follows from
  // this number alone.
  std::uint16_t code() const { return 1000; }
  std::string message() const { return "Bundle not found"; }
};

struct DriverError {
  static constexpr std::string_view type_name = "DriverError";
  std::uint16_t code() const { return 5001; }
  std::string message() const { return "connection reset"; }
};

struct ConnectionError {
  static constexpr std::string_view type_name = "ConnectionError";
  std::uint16_t number;
  // The unique_ptr makes this type move-only, so the conversion to QxError and the later take()
  // have to move it rather than copy it.
  std::unique_ptr<qx::ErrorCause> cause;
  std::uint16_t code() const { return number; }
  std::string message() const { return "Could not connect"; }
  // Lends the cause without giving up ownership: the pointer is null when there is no cause.
  const qx::ErrorCause* source() const { return cause.get(); }
};

struct FixedKindError {
  // Differs from the struct's name on purpose of the check: the code text must be built from this
  // string.
  static constexpr std::string_view type_name = "AuthError";
  std::uint16_t code() const { return 7; }
  std::string message() const { return "bad credentials"; }
  // Takes precedence over the thousands rule. Code 7 by itself would give InputError, but the
  // converted error reports NotAuthorized.
  ApiError api_error() const { return ApiError::NotAuthorized; }
};

TEST(ApiErrorFromCode, ThousandsChooseTheKind) {
  struct Case {
    std::uint16_t code;
    ApiError kind;
  };
  // The pairs probe both ends of each thousand, so 1999 is still NotFound while 2000 is already
  // NotAllowed. From 5000 up to 65535, the largest 16-bit code, the kind stays InternalError.
  // Naming Case in the first entry gives the list its element type; the other braces convert to
  // it.
  for (auto [code, kind] : {Case{0, ApiError::InputError},
                            {999, ApiError::InputError},
                            {1000, ApiError::NotFound},
                            {1999, ApiError::NotFound},
                            {2000, ApiError::NotAllowed},
                            {2999, ApiError::NotAllowed},
                            {3000, ApiError::Forbidden},
                            {3999, ApiError::Forbidden},
                            {4000, ApiError::NotAuthorized},
                            {4999, ApiError::NotAuthorized},
                            {5000, ApiError::InternalError},
                            {65535, ApiError::InternalError}}) {
    EXPECT_EQ(qx::api_error_from_code(code), kind) << code;
  }
}

TEST(ApiErrorText, NamesAndAnyStatus) {
  EXPECT_EQ(ApiError(ApiError::NotAllowed).name(), "NotAllowed");
  EXPECT_EQ(ApiError::any(418).name(), "Any");
  EXPECT_EQ(ApiError::any(418).debug(), "Any(418)");
  EXPECT_EQ(ApiError::any(418).any_status(), 418);
  // The status takes part in the comparison, so two Any values with different statuses are
  // different errors.
  EXPECT_NE(ApiError::any(418), ApiError::any(419));
}

// The server's own failures are the internal kinds and Any with a 5xx status; everything else is the
// request's.
TEST(ApiErrorSide, InternalKindsAndFiveHundredsAreTheServers) {
  struct Case {
    ApiError kind;
    bool server_side;
  };
  // The pair 499 and 500 pins the border for Any, and 999 shows that a status above 599 also
  // counts as the server's.
  for (auto [kind, server_side] : {Case{ApiError::InputError, false},
                                   {ApiError::NotFound, false},
                                   {ApiError::NotAllowed, false},
                                   {ApiError::Forbidden, false},
                                   {ApiError::NotAuthorized, false},
                                   {ApiError::InternalError, true},
                                   {ApiError::NotImplemented, true},
                                   {ApiError::Unexpected, true},
                                   {ApiError::any(404), false},
                                   {ApiError::any(499), false},
                                   {ApiError::any(500), true},
                                   {ApiError::any(503), true},
                                   {ApiError::any(999), true}}) {
    EXPECT_EQ(api_error_is_server_error(kind), server_side) << kind.debug();
  }
}

TEST(ErrorCodeText, PadsToFourDigits) {
  EXPECT_EQ(qx::error_code_text("E", 0), "E::0000");
  EXPECT_EQ(qx::error_code_text("E", 42), "E::0042");
  EXPECT_EQ(qx::error_code_text("E", 1000), "E::1000");
  // Four digits is a minimum width: a longer code is printed whole, not cut.
  EXPECT_EQ(qx::error_code_text("E", 12345), "E::12345");
}

TEST(QxErrorConversion, FillsDomainCodeAndKindFromTheErrorValue) {
  QxError input = PrivateTableError{"sales"};
  EXPECT_EQ(input.domain(), "PrivateTableError");
  EXPECT_EQ(input.code(), "PrivateTableError::0000");
  EXPECT_EQ(input.api_error(), ApiError::InputError);
  EXPECT_EQ(input.message(), "Table 'sales' is private");

  QxError missing = DownloadBundleError{};
  EXPECT_EQ(missing.code(), "DownloadBundleError::1000");
  EXPECT_EQ(missing.api_error(), ApiError::NotFound);
  EXPECT_EQ(missing.display(), "qx::error NotFound[DownloadBundleError::1000] - Bundle not found");
}

TEST(QxErrorConversion, TypeMayFixItsOwnKind) {
  QxError e = FixedKindError{};
  EXPECT_EQ(e.code(), "AuthError::0007");
  EXPECT_EQ(e.api_error(), ApiError::NotAuthorized);
}

TEST(QxErrorConversion, KeepsTheConvertedErrorAndItsSourceChain) {
  // The DriverError is owned by the ConnectionError, which in turn moves into the QxError, so the
  // whole chain lives as long as e does.
  QxError e = ConnectionError{2001, qx::make_cause(DriverError{})};
  ASSERT_TRUE(e.get_if<ConnectionError>());
  // get_if looks at the converted error itself and does not search its causes. The DriverError is
  // reached through source() below.
  EXPECT_FALSE(e.get_if<DriverError>());
  EXPECT_EQ(e.get_if<ConnectionError>()->number, 2001);
  const qx::ErrorCause* source = e.qx_error().source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->message(), "connection reset");
  EXPECT_NE(source->get_if<DriverError>(), nullptr);

  // Taking the error needs an rvalue because the value is moved out of e. The cause moves along
  // with it, which is why its message can still be read through taken.
  auto taken = std::move(e).take<ConnectionError>();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->cause->message(), "connection reset");
}

TEST(QxErrorConversion, BuilderErrorsAreInternalWithCode5000) {
  // A BuilderError brings its domain as a run-time string, here the builder's name, and its
  // message is built around the field name. Code 5000 then puts it among the internal errors.
  QxError missing = qx::BuilderError::uninitialized_field("CollectionCreateDBBuilderError", "name");
  EXPECT_EQ(missing.domain(), "CollectionCreateDBBuilderError");
  EXPECT_EQ(missing.code(), "CollectionCreateDBBuilderError::5000");
  EXPECT_EQ(missing.api_error(), ApiError::InternalError);
  EXPECT_EQ(missing.message(), "`name` must be initialized");

  // For a validation failure the given text becomes the message unchanged, while the code stays
  // 5000.
  QxError invalid = qx::BuilderError{"TableNodeBuilderError", qx::BuilderError::Variant::ValidationError, "bad node"};
  EXPECT_EQ(invalid.code(), "TableNodeBuilderError::5000");
  EXPECT_EQ(invalid.message(), "bad node");
}

TEST(InlineError, FromLocatedErrorKeepsItsCodeDomainAndKind) {
  // A located error skips the usual "type_name::number" text: the first string of the pair becomes
  // the code and the second the domain, both word for word. The kind is the one passed in, not one
  // derived from a number.
  QxError e =
      QxError::from_located_error(qx::InlineError::at(ApiError::InputError, "At least one address is required",
                                                      {"test::addresses::12", "test::addresses:addresses.cpp[12]"}));
  EXPECT_EQ(e.api_error(), ApiError::InputError);
  EXPECT_EQ(e.code(), "test::addresses::12");
  EXPECT_EQ(e.domain(), "test::addresses:addresses.cpp[12]");
  EXPECT_EQ(e.message(), "At least one address is required");
  // The message stands here without quotes, unlike in the DownloadBundleError debug form tested
  // further down.
  EXPECT_EQ(e.qx_error().debug(), "InlineError(At least one address is required)");
  EXPECT_TRUE(e.get_if<qx::InlineError>());
}

// The refusals of address lists and cron masks answer with the codes of their own constants.
TEST(InlineError, RefusalsKeepTheirFixedCodes) {
  struct Case {
    qx::Result<void> result;
    std::string code;
  };
  // The calls in the table return results with different value types. Dropping the value while
  // moving the error on lets them share one Case type.
  auto drop = [](auto r) -> qx::Result<void> {
    if (!r)
      return std::unexpected(std::move(r).error());
    return {};
  };
  using Authorities = std::vector<std::string>;
  // Each input breaks a different rule, and its own code must tell it apart: an empty list, an
  // empty entry, an entry with a space, or port 70000, which is beyond the 16-bit limit of 65535.
  Case cases[] = {
      {drop(qx::objects::AddressList::try_from(std::vector<qx::objects::SocketAddress>{})),
       "qx_objects::types::addresses::12"},
      {drop(qx::objects::AuthorityList::try_from(Authorities{})), "qx_objects::types::addresses::24"},
      {drop(qx::objects::AuthorityList::try_from(Authorities{""})), "qx_objects::types::addresses::28"},
      {drop(qx::objects::AuthorityList::try_from(Authorities{"a b"})), "qx_objects::types::addresses::31"},
      {drop(qx::objects::AuthorityList::try_from(Authorities{"host:70000"})), "qx_objects::types::addresses::38"},
      {drop(qx::objects::parse_cron_mask("@daily")), "qx_objects::types::basic::cron_mask::11"},
      {drop(qx::objects::parse_cron_mask("not a cron")), "qx_objects::types::basic::cron_mask::15"},
  };
  for (const Case& c : cases) {
    // ASSERT rather than EXPECT, because the following lines read error(), which needs a failed
    // result.
    ASSERT_FALSE(c.result) << c.code;
    EXPECT_EQ(c.result.error().code(), c.code);
    EXPECT_TRUE(c.result.error().get_if<qx::InlineError>()) << c.code;
  }
}

TEST(QxErrorText, DebugFormsListTheFourFields) {
  QxError e = DownloadBundleError{};
  EXPECT_EQ(e.debug(), "QxError { domain: \"DownloadBundleError\", code: \"DownloadBundleError::1000\", "
                       "api_error: NotFound, qx_error: DownloadBundleError(\"Bundle not found\") }");
  // The expanded form puts each field on its own line, indented by four spaces, and ends the last
  // one with a comma too.
  EXPECT_EQ(e.debug(true), "QxError {\n    domain: \"DownloadBundleError\",\n    code: "
                           "\"DownloadBundleError::1000\",\n    api_error: NotFound,\n    qx_error: "
                           "DownloadBundleError(\"Bundle not found\"),\n}");
  // Plain formatting gives the display text, not the debug form.
  EXPECT_EQ(fmt::format("{}", e), e.display());
}

qx::Result<int> parse_positive(int v) {
  // Zero is refused as well as negative numbers; the smallest accepted value is 1.
  if (v <= 0)
    return qx::fail(PrivateTableError{"negative"});
  return v;
}

// Its error type is DownloadBundleError itself rather than QxError, so callers that return
// qx::Result exercise the conversion.
std::expected<int, DownloadBundleError> module_step(bool ok) {
  if (!ok)
    return std::unexpected(DownloadBundleError{});
  return 7;
}

qx::Result<int> sum(int a, bool ok) {
  // QX_TRY yields the value or returns the failure from sum at once, so a bad a is reported before
  // module_step is even called.
  int x = QX_TRY(parse_positive(a));
  int y = QX_TRY(module_step(ok)); // a module error is converted on the way out
  return x + y;
}

qx::Result<> nothing(bool ok) {
  QX_TRY(module_step(ok));
  return {};
}

TEST(ResultPropagation, TryReturnsTheFirstFailure) {
  // 2 from parse_positive plus 7 from module_step gives 9.
  EXPECT_EQ(sum(2, true).value(), 9);
  EXPECT_EQ(sum(-1, true).error().code(), "PrivateTableError::0000");
  EXPECT_EQ(sum(2, false).error().code(), "DownloadBundleError::1000");
  EXPECT_TRUE(nothing(true).has_value());
  EXPECT_EQ(nothing(false).error().api_error(), ApiError::NotFound);
}

// The coroutine forms: steps awaited one after the other, each one statement.
boost::asio::awaitable<std::expected<int, DownloadBundleError>> awaited_step(bool ok) { co_return module_step(ok); }
boost::asio::awaitable<qx::Result<int>> awaited_positive(int v) { co_return parse_positive(v); }
boost::asio::awaitable<qx::Result<>> awaited_nothing(bool ok) {
  // Only the failure matters here, so the int of a successful step is dropped. A coroutine cannot
  // use a plain return, hence the separate QX_CO_ forms.
  QX_CO_CHECK(co_await awaited_step(ok));
  co_return qx::Result<>{};
}

// The counter records how many steps were passed before leaving. It belongs to the caller and must
// outlive the coroutine.
boost::asio::awaitable<qx::Result<int>> awaited_sum(int a, bool ok, int* steps) {
  QX_CO_TRY(int x, co_await awaited_positive(a));
  ++*steps;
  // y is a reference that is read after one more await, so the value it binds to must live until
  // the final co_return.
  QX_CO_TRY(const int& y, co_await awaited_step(ok));
  ++*steps;
  // Gets the same ok as the step above, so it cannot be the first to fail. The failure path of
  // QX_CO_CHECK is tested separately through awaited_nothing(false).
  QX_CO_CHECK(co_await awaited_nothing(ok));
  co_return x + y;
}

TEST(ResultPropagation, CoroutineFormsReturnTheFirstFailureAndStopThere) {
  struct Case {
    int a;
    bool ok;
    std::optional<int> value;
    std::string code;
    int steps;
  };
  // With a = -1 the chain stops before the first count, so steps is 0. With ok = false the first
  // step passes and the second fails, leaving 1. The good case counts 2 and yields 2 + 7 = 9.
  for (const Case& c : std::vector<Case>{
           {2, true, 9, "", 2},
           {-1, true, std::nullopt, "PrivateTableError::0000", 0},
           {2, false, std::nullopt, "DownloadBundleError::1000", 1},
       }) {
    int steps = 0;
    qx::Result<int> r = qx::testing::run_async([&] { return awaited_sum(c.a, c.ok, &steps); });
    EXPECT_EQ(steps, c.steps) << c.a;
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
  auto none = qx::testing::run_async([] { return awaited_nothing(false); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().api_error(), ApiError::NotFound);
}

} // namespace error_test
