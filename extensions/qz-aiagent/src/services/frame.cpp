/*
 * Builds the errors shared by the services for absent rows and unreadable payloads, and turns
 * stored payload text into a read answer.
 */
#include "qz/aiagent/services/frame.hpp"

#include <fmt/format.h>

#include "qz/aiagent/error_codes.hpp"
#include "qz/aiagent/json_rules.hpp"

namespace qz::aiagent {

QxError not_found(std::string_view subject) {
  return QxError::from_located_error(
      qx::InlineError::at(qx::ApiError::NotFound, fmt::format("{} not found", subject), codes::stored_row_not_found));
}

QxError corrupt_payload(std::string_view parser_message) {
  return QxError::from_located_error(qx::InlineError::at(qx::ApiError::InternalError,
                                                         fmt::format("corrupt stored payload: {}", parser_message),
                                                         codes::corrupt_stored_payload));
}

// A parse failure is returned as an internal error, not an input error, because the bad text came
// from the store and not from the caller.
Result<PayloadRead> payload_read(std::string_view stored) {
  boost::system::error_code ec;
  boost::json::value value = parse_stored(stored, ec);
  if (ec)
    return std::unexpected(corrupt_payload(ec.message()));
  return PayloadRead{std::move(value)};
}

} // namespace qz::aiagent
