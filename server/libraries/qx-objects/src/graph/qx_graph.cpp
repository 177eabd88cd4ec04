/*
 * Wraps graph storage failures as internal QxErrors and words GraphError, which names the id whose
 * table or function information is missing.
 */
#include "qx/objects/graph/qx_graph.hpp"
#include "qx/objects/error_codes.hpp"

#include <fmt/format.h>

namespace qx::objects {

QxError graph_store_error(std::string message) {
  return QxError::from_located_error(
      InlineError::at(ApiError::InternalError, std::move(message), codes::graph_store_failure));
}

std::string GraphError::message() const {
  // Everything but MissingTable is worded as a missing function, so a new variant needs its own
  // branch here and in debug().
  return variant == Variant::MissingTable
             ? fmt::format("Missing table information for table with ID '{}' in contextual map", id.to_text())
             : fmt::format("Missing function information for function with ID '{}' in contextual map", id.to_text());
}

std::string GraphError::debug() const {
  return fmt::format("{}({})", variant == Variant::MissingTable ? "MissingTable" : "MissingFunction", id.to_text());
}

} // namespace qx::objects
