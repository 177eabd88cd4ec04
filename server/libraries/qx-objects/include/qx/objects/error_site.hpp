#pragma once
// The fixed place named by a located error whose code clients see. Such codes are constants, so that
// editing a file never changes an answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx {

struct ErrorSite {
  std::string_view file; // a source file of the project, e.g. "server/libraries/qx-apiserver/src/apiserver/v1/mod.cpp"
  std::uint32_t line;
};

// The located error of that place: code "<module>::<line>", domain "<module>:<file>[<line>]".
inline InlineError located_error(ApiError kind, std::string message, ErrorSite site) {
  return InlineError::located(kind, std::move(message), site.file, site.line);
}

} // namespace qx
