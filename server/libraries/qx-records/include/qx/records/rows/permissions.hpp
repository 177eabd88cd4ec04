#pragma once
// Catalog rows of permissions with the names of the granting user, the role and the entity
// (`PermissionDB` lives with the access rows).

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/permission_type.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// A permission of `permissions__with_names`; a grant on no particular entity has neither entity
// nor entity name.
struct PermissionDBWithNames {
  PermissionId id;
  RoleId role_id;
  PermissionType permission_type;
  PermissionEntityType entity_type;
  std::optional<EntityId> entity_id;
  UserId granted_by_id;
  AtTime granted_on;
  Fixed fixed;
  UserName granted_by;
  RoleName role;
  std::optional<EntityName> entity;
};
QX_RECORD(PermissionDBWithNames, (id, role_id, permission_type, entity_type, entity_id, granted_by_id, granted_on,
                                  fixed, granted_by, role, entity))

} // namespace qx::records
