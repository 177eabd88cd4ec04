#pragma once
// Failures met while assembling records. Every record builder fails with qx::BuilderError named
// after its record ("<Record>BuilderError", code 5000); a required field that was never set is a
// defect of the server, never of the request, so all of these are internal errors.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/error.hpp"

namespace qx::objects {

// A field of the builder machinery that was not set.
struct UninitializedFieldError {
  static constexpr std::string_view type_name = "UninitializedFieldError";

  std::string field;

  std::uint16_t code() const { return 0; }
  std::string message() const { return "Field not initialized: " + field; }
  std::string debug() const { return fmt::format("UninitializedFieldError({:?})", field); }
  // Code 0 would make it an input error; a missing field is the server's fault.
  ApiError api_error() const { return ApiError::InternalError; }
};

} // namespace qx::objects
