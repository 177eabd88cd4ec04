/*
 * Chooses the text for an SqlError by its variant, filling in text0 and text1 for a missing type
 * and text0 alone for a query error.
 */
#include "qx/queries/statement_error.hpp"

#include <fmt/format.h>

namespace qx::queries {

std::string SqlError::message() const {
  switch (variant) {
  case Variant::TypeNotFound: return fmt::format("Type with name '{}' was not found in '{}'", text0, text1);
  case Variant::QueryError: return "Error building SQL Query: " + text0;
  case Variant::SelectVersionsNew:
    return "Cannot SELECT Versions::New directly, relative versions must be found beforehand and converted to "
           "another form of Versions";
  }
  // A value matching no case gives an empty message.
  return {};
}

} // namespace qx::queries
