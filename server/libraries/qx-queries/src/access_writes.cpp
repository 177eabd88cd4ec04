#include "qx/queries/access_writes.hpp"

namespace qx::queries {

Update role_update(std::span<const RoleChange> changes) {
  static constexpr std::string_view columns[] = {"name", "description", "modified_on", "modified_by_id"};
  Update update(relations::roles.name);
  for (const RoleChange& change : changes)
    update.set(columns[static_cast<std::size_t>(change.column)], change.value);
  return update;
}

} // namespace qx::queries
