#include "qx/queries/key_conditions.hpp"

namespace qx::queries {

SqlError type_not_found(std::string type_name, std::string_view relation) {
  return {SqlError::Variant::TypeNotFound, std::move(type_name), std::string(relation)};
}

} // namespace qx::queries
