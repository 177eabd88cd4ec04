#pragma once
// The rows of the access tables as the grant store (grants.hpp) reads them: a permission, a
// membership, a role's summary and an active session. Apart from the store, so that the access
// layer's model holds them without the database layer.

#include <cstdint>
#include <optional>
#include <string>

#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"

namespace qx::queries {

// One row of the table permissions, in its column order.
struct PermissionRow {
  objects::PermissionId id;
  objects::RoleId role_id;
  std::string permission_type;
  std::string entity_type;
  std::optional<objects::EntityId> entity_id; // nullopt: every entity of the kind
  objects::UserId granted_by_id;
  std::string granted_on;
  bool fixed = false;
};

// A membership of users_roles: its user and role.
struct UserRoleRow {
  objects::UserId user_id;
  objects::RoleId role_id;
};

struct RoleSummary {
  objects::RoleId id;
  std::string name;
  objects::RoleKind kind;
};

// A session with its user's name. Times are the database's text forms.
struct SessionRow {
  objects::AccessTokenId access_token_id;
  objects::RefreshTokenId refresh_token_id;
  objects::UserId user_id;
  std::string created_on;
  std::string expires_on;
  std::string status_change_on;
  objects::SessionStatus status = objects::SessionStatus::Active;
  std::string user_name;
};

} // namespace qx::queries
