/*
 * Pins the code, message, debug text and API error class of AuthError values, which callers may
 * depend on as fixed texts. The first test reads them from the error type itself; the others
 * convert the error to QxError and read the same facts through the general interface.
 */
#include "qx/objects/auth_error.hpp"

#include <gtest/gtest.h>

#include "qx/error.hpp"

namespace auth_error_test {

using qx::ApiError;
using qx::QxError;
using qx::objects::AuthError;

TEST(AuthError, HeaderFailuresCarryTheirReason) {
  AuthError missing = AuthError::missing_authorization_header();
  // On the type itself the code is a plain number; after conversion to QxError the same variant
  // reads as the text AuthError::4001.
  EXPECT_EQ(missing.code(), 4001);
  EXPECT_EQ(missing.message(), "Missing Authorization Header");

  AuthError basic = AuthError::invalid_authorization_header_value("Not a Bearer token");
  EXPECT_EQ(basic.code(), 4002);
  EXPECT_EQ(basic.message(), "Invalid Authorization Header value: Not a Bearer token");
  EXPECT_EQ(basic.debug(), "InvalidAuthorizationHeaderValue(\"Not a Bearer token\")");
  EXPECT_EQ(AuthError::invalid_authorization_header_value("It must be a string").message(),
            "Invalid Authorization Header value: It must be a string");
}

TEST(AuthError, EveryAuthenticationFailureIsNotAuthorized) {
  struct Case {
    AuthError error;
    std::string_view code;
    std::string_view message;
    std::string_view debug;
  };
  // The last row is built from its variant by the constructor, the others by factory functions.
  // Both ways must give an error whose message and debug text follow from the variant.
  const Case cases[] = {
      {AuthError::authentication_failed(), "AuthError::4000", "Authentication failed", "AuthenticationFailed"},
      {AuthError::missing_authorization_header(), "AuthError::4001", "Missing Authorization Header",
       "MissingAuthorizationHeader"},
      {AuthError::invalid_authorization_header_value("Not a Bearer token"), "AuthError::4002",
       "Invalid Authorization Header value: Not a Bearer token",
       "InvalidAuthorizationHeaderValue(\"Not a Bearer token\")"},
      {AuthError::user_disabled(), "AuthError::4003", "User disabled", "UserDisabled"},
      {AuthError::invalid_refresh_token(), "AuthError::4004", "Invalid refresh token", "InvalidRefreshToken"},
      {AuthError::user_must_change_password(), "AuthError::4005", "User must change password",
       "UserMustChangePassword"},
      {AuthError(AuthError::Variant::UserDoesNotBelongToRole), "AuthError::4006",
       "User does not belong the specified role", "UserDoesNotBelongToRole"},
  };
  for (const Case& c : cases) {
    QxError e(c.error);
    EXPECT_EQ(e.domain(), "AuthError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), ApiError::NotAuthorized) << c.code;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.qx_error().debug(), c.debug);
    // The typed error must survive the conversion. The ASSERT ends the test on null, because the
    // next line dereferences the pointer.
    const AuthError* source = e.get_if<AuthError>();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->variant(), c.error.variant());
  }
}

TEST(AuthError, InternalErrorStaysInternal) {
  // The detail text appears twice: after a fixed prefix in the message, and quoted as the
  // variant's argument in the debug text.
  QxError e(AuthError(AuthError::Variant::InternalError, "session store unavailable"));
  EXPECT_EQ(e.message(), "Internal error: session store unavailable");
  EXPECT_EQ(e.api_error(), ApiError::InternalError);
  EXPECT_EQ(e.code(), "AuthError::5000");
  EXPECT_EQ(e.qx_error().debug(), "InternalError(\"session store unavailable\")");
}

} // namespace auth_error_test
