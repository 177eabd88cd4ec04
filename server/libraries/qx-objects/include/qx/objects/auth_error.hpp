#pragma once
// The error of everything that authenticates a caller. Its codes lie in the 4000s, so every
// authentication failure reaches the client as NotAuthorized (401).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qx::objects {

// V(Variant, code, carries a text, message or message prefix)
#define QX_AUTH_ERROR_VARIANTS(V)                                                                                      \
  V(AuthenticationFailed, 4000, false, "Authentication failed")                                                        \
  V(MissingAuthorizationHeader, 4001, false, "Missing Authorization Header")                                           \
  V(InvalidAuthorizationHeaderValue, 4002, true, "Invalid Authorization Header value: ")                               \
  V(UserDisabled, 4003, false, "User disabled")                                                                        \
  V(InvalidRefreshToken, 4004, false, "Invalid refresh token")                                                         \
  V(UserMustChangePassword, 4005, false, "User must change password")                                                  \
  V(UserDoesNotBelongToRole, 4006, false, "User does not belong the specified role")                                   \
  /* No step raises it; 5000 keeps an unforeseen failure internal (500, description withheld). */                      \
  V(InternalError, 5000, true, "Internal error: ")

class AuthError {
public:
  static constexpr std::string_view type_name = "AuthError";

  // Each variant is stored as its code.
#define QX_DETAIL_AUTH_ENUMERATOR(name, code, carries, text) name = code,
  enum class Variant : std::uint16_t { QX_AUTH_ERROR_VARIANTS(QX_DETAIL_AUTH_ENUMERATOR) };
#undef QX_DETAIL_AUTH_ENUMERATOR

  static AuthError authentication_failed() { return AuthError(Variant::AuthenticationFailed); }
  static AuthError missing_authorization_header() { return AuthError(Variant::MissingAuthorizationHeader); }
  // The reason is a fixed text chosen by the caller, never a part of the header.
  static AuthError invalid_authorization_header_value(std::string reason) {
    return AuthError(Variant::InvalidAuthorizationHeaderValue, std::move(reason));
  }
  static AuthError user_disabled() { return AuthError(Variant::UserDisabled); }
  static AuthError invalid_refresh_token() { return AuthError(Variant::InvalidRefreshToken); }
  static AuthError user_must_change_password() { return AuthError(Variant::UserMustChangePassword); }
  // Any variant of the table, with its text for the two that carry one: the variants no step raises
  // keep their codes and messages in the table of codes.
  explicit AuthError(Variant variant, std::string text = {}) : variant_(variant), text_(std::move(text)) {}

  Variant variant() const { return variant_; }
  // The reason or message of the two variants that carry one; empty for the others.
  const std::string& text() const { return text_; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant_); }
  std::string message() const;
  // The variant's name, with the carried text in parentheses for the variants that carry one.
  std::string debug() const;

private:
  Variant variant_;
  std::string text_;
};

} // namespace qx::objects
