/*
 * Prints a token response with both tokens replaced by fixed stars, so not even their length
 * shows.
 */
#include "qx/records/response_payloads.hpp"

#include <fmt/format.h>

namespace qx::records {

std::string TokenResponseX::debug() const {
  return fmt::format("TokenResponseX {{ access_token: \"***\", refresh_token: \"***\", token_type: {:?}, "
                     "expires_in: {} }}",
                     token_type, expires_in);
}

} // namespace qx::records
