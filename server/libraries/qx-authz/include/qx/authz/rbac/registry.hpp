#pragma once
// The registry of entity kinds: which entity type texts exist, which permission texts each knows,
// and how a stored permission row becomes a grant. Filled once at start-up, then read-only.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/authz/rbac/model.hpp"
#include "qx/error.hpp"
#include "qx/queries/daos/grant_rows.hpp"

namespace qx::authz {

using objects::EntityId;
using objects::PermissionId;
using objects::RoleId;

// The id stored in permissions.entity_id for a grant on every entity of its kind; read like NULL.
inline constexpr std::string_view any_entity_id_text = "00000000000000000000000204";

// One row of the table permissions, in its column order.
using PermissionRow = queries::PermissionRow;

// Reads a stored entity id: NULL and the any-entity id both mean every entity.
std::optional<EntityId> entity_of_stored(const EntityId& stored);

// One kind of entity: its permission texts in their order, and how it turns a row into a grant.
struct EntityKind {
  std::span<const std::string_view> permissions;
  // Adds the grant of (permission text, entity) to the map; false when the text is not one of its
  // permissions (and nothing is added).
  bool (*grant)(GrantMap& map, std::string_view permission, const std::optional<EntityId>& on);
};

EntityKind system_kind();
EntityKind project_kind();
EntityKind user_kind();
// The agent store: "manage_ai" on the store; any stored entity id names the store itself.
EntityKind ai_kind();

inline constexpr std::string_view ai_entity_type = "ai";

// Two kinds claiming the same permission text.
struct RegistryError {
  static constexpr std::string_view type_name = "RegistryError";
  std::string permission;
  std::string owner;
  std::string entity_type;
  std::uint16_t code() const { return 5000; }
  std::string message() const;
};

class RbacRegistry {
public:
  // A registry with "system", "project" and "user", in that order.
  static RbacRegistry with_core_kinds();

  // Stores the kind under the text and hands back the one it replaces.
  std::optional<EntityKind> register_kind(std::string entity_type, EntityKind kind);
  // Registers after checking that no other entity type owns one of the kind's permission texts.
  std::expected<void, RegistryError> add_kind(std::string_view entity_type, EntityKind kind);
  // The entity type whose kind lists the permission text.
  std::optional<std::string> entity_type_of(std::string_view permission) const;
  const EntityKind* find(std::string_view entity_type) const;

  // Adds the row's grant through its kind, or warns (unless `warn` is false: the row was warned of
  // already) and skips a row no kind knows (false).
  bool apply(GrantMap& map, const PermissionRow& row, bool warn = true) const;

  // (entity type, permission) pairs the sys_admin role holds besides its built-in composition.
  void add_extension_grant(std::string entity_type, std::string permission);
  const std::vector<std::pair<std::string, std::string>>& extension_grants() const { return extension_grants_; }

private:
  std::map<std::string, EntityKind, std::less<>> kinds_;
  std::vector<std::pair<std::string, std::string>> extension_grants_;
};

// Registers the agent store kind under "ai" and adds ("ai", "manage_ai") to the extension grants.
std::expected<void, RegistryError> register_ai_kind(RbacRegistry& registry);

} // namespace qx::authz
