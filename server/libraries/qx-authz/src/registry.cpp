/*
 * Turns the text of stored permission rows into typed grants. Each entity type has an EntityKind,
 * made of its permission texts and a grant function; apply finds the kind by the row's entity
 * type, reduces the stored entity to an id or nothing, and lets the function add the grant. A kind
 * must be registered before rows of its type are applied, or those rows are skipped. Extension
 * grants are only recorded here, for others to read.
 */
#include "qx/authz/rbac/registry.hpp"

#include <array>

#include <spdlog/spdlog.h>

namespace qx::authz {
namespace {

// The position of a text becomes the enum value, so each list must follow the order of its enum.
// For projects it is the rank too: 'develop_project' is at 1, below 'manage_project' at 2.
constexpr std::array<std::string_view, 3> system_permissions{"manage_access", "create_projects", "manage_roles"};
constexpr std::array<std::string_view, 3> project_permissions{"view_project", "develop_project", "manage_project"};
constexpr std::array<std::string_view, 1> user_permissions{"requester"};
constexpr std::array<std::string_view, 1> ai_permissions{"manage_ai"};

// The permission whose text matches exactly, by its position in the kind's list.
template <class P, std::size_t N>
std::optional<P> permission_of(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text)
      return static_cast<P>(i);
  return std::nullopt;
}

// An id on a system row only says that the grant is not on all; its value is dropped. The map is
// touched only after the text has matched, as in the other grant functions.
bool grant_system(GrantMap& map, std::string_view text, const std::optional<EntityId>& on) {
  auto p = permission_of<SystemPermission>(system_permissions, text);
  if (!p)
    return false;
  map.add(SystemGrant{on ? Entity<SystemEntity>::of({}) : Entity<SystemEntity>::all(), *p});
  return true;
}

bool grant_project(GrantMap& map, std::string_view text, const std::optional<EntityId>& on) {
  auto p = permission_of<ProjectPermission>(project_permissions, text);
  if (!p)
    return false;
  map.add(ProjectGrant{on ? Entity<ProjectId>::of(ProjectId(on->id())) : Entity<ProjectId>::all(), *p});
  return true;
}

bool grant_user(GrantMap& map, std::string_view text, const std::optional<EntityId>& on) {
  auto p = permission_of<UserPermission>(user_permissions, text);
  if (!p)
    return false;
  map.add(UserGrant{on ? Entity<UserId>::of(UserId(on->id())) : Entity<UserId>::all(), *p});
  return true;
}

bool grant_ai(GrantMap& map, std::string_view text, const std::optional<EntityId>& on) {
  auto p = permission_of<AiPermission>(ai_permissions, text);
  if (!p)
    return false;
  map.add(AiGrant{on ? Entity<AiEntity>::of({}) : Entity<AiEntity>::all(), *p});
  return true;
}

} // namespace

// The marker text means every entity, just as a row without an entity does; both reach the grant
// functions as nullopt.
std::optional<EntityId> entity_of_stored(const EntityId& stored) {
  if (stored.to_text() == any_entity_id_text)
    return std::nullopt;
  return stored;
}

// The texts and the function of a kind must go by the same list: add_kind checks the texts for
// conflicts, but the function decides what is granted.
EntityKind system_kind() { return {system_permissions, &grant_system}; }
EntityKind project_kind() { return {project_permissions, &grant_project}; }
EntityKind user_kind() { return {user_permissions, &grant_user}; }
EntityKind ai_kind() { return {ai_permissions, &grant_ai}; }

std::string RegistryError::message() const {
  return fmt::format("authz registry: permission '{}' is already registered under entity type '{}'; cannot register "
                     "it under '{}'",
                     permission, owner, entity_type);
}

RbacRegistry RbacRegistry::with_core_kinds() {
  RbacRegistry r;
  // The core kinds share no permission text, so these cannot conflict.
  (void)r.add_kind("system", system_kind());
  (void)r.add_kind("project", project_kind());
  (void)r.add_kind("user", user_kind());
  return r;
}

// Replaces a kind already held for the type and returns the old one. Permission texts are not
// compared here; add_kind does that before it calls this.
std::optional<EntityKind> RbacRegistry::register_kind(std::string entity_type, EntityKind kind) {
  std::optional<EntityKind> previous;
  if (auto it = kinds_.find(entity_type); it != kinds_.end())
    previous = it->second;
  kinds_.insert_or_assign(std::move(entity_type), kind);
  return previous;
}

// Every text is checked before anything is registered, so a conflict leaves the registry as it
// was. A type may be added again under its own name: after the core kinds, 'view_project' passes
// under 'project', but under 'team' it fails with 'project' as the owner.
std::expected<void, RegistryError> RbacRegistry::add_kind(std::string_view entity_type, EntityKind kind) {
  for (auto permission : kind.permissions) {
    auto owner = entity_type_of(permission);
    if (owner && *owner != entity_type)
      return std::unexpected(RegistryError{std::string(permission), *owner, std::string(entity_type)});
  }
  register_kind(std::string(entity_type), kind);
  return {};
}

std::optional<std::string> RbacRegistry::entity_type_of(std::string_view permission) const {
  for (const auto& [type, kind] : kinds_)
    for (auto p : kind.permissions)
      if (p == permission)
        return type;
  return std::nullopt;
}

// The pointer leads into kinds_, so do not keep it across a later registration.
const EntityKind* RbacRegistry::find(std::string_view entity_type) const {
  auto it = kinds_.find(entity_type);
  return it == kinds_.end() ? nullptr : &it->second;
}

// False means the row added nothing to the map. Pass `warn` as false for rows that were warned of
// before, as a rebuild does when it reads them again.
bool RbacRegistry::apply(GrantMap& map, const PermissionRow& row, bool warn) const {
  const EntityKind* kind = find(row.entity_type);
  if (!kind) {
    if (warn)
      spdlog::warn("authz: unknown entity type; skipping grant entity_type={} permission={}", row.entity_type,
                   row.permission_type);
    return false;
  }
  std::optional<EntityId> on;
  if (row.entity_id)
    on = entity_of_stored(*row.entity_id);
  if (!kind->grant(map, row.permission_type, on)) {
    if (warn)
      spdlog::warn("authz: unknown permission for entity type; skipping grant entity_type={} permission={}",
                   row.entity_type, row.permission_type);
    return false;
  }
  return true;
}

void RbacRegistry::add_extension_grant(std::string entity_type, std::string permission) {
  for (const auto& [t, p] : extension_grants_)
    if (t == entity_type && p == permission)
      return;
  extension_grants_.emplace_back(std::move(entity_type), std::move(permission));
}

// The extension grant is recorded only once the kind is accepted, because the sys_admin role is
// from then on expected to hold it. Calling this twice does not record the grant twice.
std::expected<void, RegistryError> register_ai_kind(RbacRegistry& registry) {
  if (auto r = registry.add_kind(ai_entity_type, ai_kind()); !r)
    return r;
  registry.add_extension_grant(std::string(ai_entity_type), "manage_ai");
  return {};
}

} // namespace qx::authz
