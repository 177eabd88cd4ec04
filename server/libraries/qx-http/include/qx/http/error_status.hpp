#pragma once
// Failed requests: a QxError becomes an HTTP status and the body {"code", "error", "error_description"}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/http/http.hpp"

namespace qx::http {

struct ErrorResponse {
  std::string code;
  std::optional<std::string> error;
  // Left out of the JSON object when absent.
  std::optional<std::string> error_description;
};

// The status of an error kind: Any carries its own when it lies in 100 to 999, else 500.
std::uint16_t api_error_status(ApiError kind);
// The short error word of a kind; for Any the status's reason phrase in snake case, or "error".
std::string api_error_word(ApiError kind);
// The registry's reason phrase of a status; empty when it has none.
std::string_view reason_phrase(std::uint16_t status);

class ErrorStatus {
public:
  ErrorStatus(std::uint16_t status, ErrorResponse body) : status_(status), body_(std::move(body)) {}

  // Logs the error (error level for server-side kinds, debug otherwise) and hides the message of
  // server-side errors behind "An internal error occurred".
  static ErrorStatus from_qx_error(QxError error);

  std::uint16_t status() const { return status_; }
  const ErrorResponse& body() const { return body_; }
  std::string to_json() const;
  Response into_response() &&;

private:
  std::uint16_t status_;
  ErrorResponse body_;
};

// Shorthand: the response of a QxError.
inline Response error_response(QxError error) { return ErrorStatus::from_qx_error(std::move(error)).into_response(); }

} // namespace qx::http
