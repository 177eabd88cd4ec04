/*
 * Answers two questions by joining rows in memory: which flat permissions a user has, and who has
 * access to a project and through what. The path by user collects the user's role ids, then
 * translates the permission rows of those roles with flat_permission_of. The path by project goes
 * the other way: it works out which roles give access to the project, then walks the memberships
 * to find the people. Both handlers resolve the user or project first, check the requester's
 * rights against the resolved id, and return one list with repeated rows removed.
 */
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "permissions/permission_steps.hpp"
#include "qx/access/simple_permission_services.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/daos/permissions.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/tower/service_envelope.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;
using objects::SimplePermissionType;
using ListingDb = queries::CatalogConnection;

// Every row at once: these listings are complete, whatever list parameters were asked for.
template <class T> objects::ListResponse<T> unpaged(std::vector<T> rows) {
  objects::ListResponse<T> list;
  // The length is read before the move, since rows cannot be relied on to keep its elements
  // afterwards.
  list.len = rows.size();
  list.data = std::move(rows);
  return list;
}

// A permission on every project: the marker, or no entity at all.
bool on_all_entities(const objects::EntityId& entity) { return !authz::entity_of_stored(entity).has_value(); }

// The flat permission a role permission row gives its role's members, and on which project.
std::optional<std::pair<SimplePermissionType, std::optional<objects::ProjectId>>>
flat_permission_of(const records::PermissionDB& row) {
  const std::string& type = row.permission_type.str();
  const std::string& kind = row.entity_type.str();
  if (kind == "system") {
    if (type == "manage_system")
      return std::pair{SimplePermissionType::ManageSystem, std::nullopt};
    if (type == "create_projects")
      return std::pair{SimplePermissionType::CreateProjects, std::nullopt};
    // Other system permission types have no flat form; the caller skips such a row rather than
    // failing the listing.
    return std::nullopt;
  }
  if (kind != "project")
    return std::nullopt;
  // manage_project on every project is what makes a system administrator.
  if (on_all_entities(row.entity_id)) {
    if (type == "manage_project")
      return std::pair{SimplePermissionType::ManageSystem, std::nullopt};
    // Viewing or developing on every project is a wildcard without a flat form, so it is left out
    // of the listing.
    return std::nullopt;
  }
  // The branch above has returned for the marker and for an absent entity, so the id here is that
  // of one project.
  const objects::ProjectId project(row.entity_id.id());
  if (type == "view_project")
    return std::pair{SimplePermissionType::ViewProject, project};
  if (type == "develop_project")
    return std::pair{SimplePermissionType::DevelopProject, project};
  if (type == "manage_project")
    return std::pair{SimplePermissionType::ManageProject, project};
  return std::nullopt;
}

asio::awaitable<Result<objects::ListResponse<SimplePermission>>> list_user_permissions(ListingDb& db,
                                                                                       const objects::UserId& user) {
  // The query takes no user, so the memberships are narrowed to the requested user below.
  QX_CO_TRY(auto sources, co_await queries::user_permission_sources(db));
  const auto& [memberships, permissions, projects] = sources;
  // A set counts a role once however many membership rows name it, and gives the permission loop a
  // quick test by role id.
  std::set<objects::RoleId> roles;
  for (const records::UserRoleDB& m : memberships)
    if (m.user_id == user)
      roles.insert(m.role_id);
  // The stored rows hold project ids while the listing shows names, so this map translates between
  // them.
  std::map<objects::ProjectId, objects::ProjectName> names;
  for (const records::ActiveProjectDB& p : projects)
    names.emplace(p.id, p.name);
  std::vector<SimplePermission> rows;
  for (const records::PermissionDB& row : permissions) {
    if (!roles.contains(row.role_id))
      continue;
    auto flat = flat_permission_of(row);
    if (!flat)
      continue;
    SimplePermission out{flat->first, std::nullopt};
    if (flat->second)
      if (auto name = names.find(*flat->second); name != names.end())
        out.project = name->second;
    // Different rows can give the same flat permission: manage_system on the system and
    // manage_project on every project both become ManageSystem without a project. The first one is
    // kept.
    const bool seen = std::any_of(rows.begin(), rows.end(), [&](const SimplePermission& r) {
      return r.permission == out.permission && r.project == out.project;
    });
    if (!seen)
      rows.push_back(std::move(out));
  }
  co_return unpaged(std::move(rows));
}

// The kind of the role decides, not its name or its permission rows, so a custom role tied to the
// project gives no entry.
std::optional<SimplePermissionType> project_role_permission(objects::RoleKind kind) {
  switch (kind) {
  case objects::RoleKind::ProjectAdmin: return SimplePermissionType::ManageProject;
  case objects::RoleKind::ProjectDev: return SimplePermissionType::DevelopProject;
  case objects::RoleKind::ProjectView: return SimplePermissionType::ViewProject;
  default: return std::nullopt;
  }
}

asio::awaitable<Result<objects::ListResponse<SimpleProjectAccess>>>
list_project_access(ListingDb& db, const objects::ProjectId& project) {
  QX_CO_TRY(auto sources, co_await queries::project_access_sources(db));
  const auto& [permissions, roles, memberships, users] = sources;
  // Roles that reach this project because they manage every project. They are found by their
  // permission rows, unlike the project's own roles, which are found by kind.
  std::set<objects::RoleId> administrators;
  for (const records::PermissionDB& row : permissions)
    if (row.entity_type.str() == "project" && on_all_entities(row.entity_id) &&
        row.permission_type.str() == "manage_project")
      administrators.insert(row.role_id);
  // Holds, for each project role with a flat form, the permission and the source text to show. A
  // ProjectDev role named sales_dev gives DevelopProject with the source "project (sales_dev)".
  std::map<objects::RoleId, std::pair<SimplePermissionType, std::string>> project_roles;
  for (const records::RoleDB& role : roles)
    if (role.project_id == project)
      if (auto permission = project_role_permission(role.kind))
        project_roles.emplace(role.id, std::pair{*permission, "project (" + role.name.str() + ")"});
  // System users are kept out of this map, so their memberships find no person in the loop below
  // and are skipped.
  std::map<objects::UserId, objects::UserName> people;
  for (const records::UserDB& u : users)
    if (!u.system.value())
      people.emplace(u.id, u.name);
  std::vector<SimpleProjectAccess> rows;
  // The source is part of the comparison, so one person can be listed both through a project role
  // and as an administrator, but not twice through the same source.
  auto add = [&rows](SimpleProjectAccess access) {
    const bool seen = std::any_of(rows.begin(), rows.end(), [&](const SimpleProjectAccess& r) {
      return r.user == access.user && r.permission == access.permission && r.source == access.source;
    });
    if (!seen)
      rows.push_back(std::move(access));
  };
  for (const records::UserRoleDB& m : memberships) {
    auto person = people.find(m.user_id);
    if (person == people.end())
      continue;
    if (auto role = project_roles.find(m.role_id); role != project_roles.end())
      add({person->second, role->second.first, role->second.second});
    // A separate test and not an else, so a role that is in both collections adds both entries.
    if (administrators.contains(m.role_id))
      add({person->second, SimplePermissionType::ManageSystem, "system (manage_system)"});
  }
  co_return unpaged(std::move(rows));
}

// The user is looked up before the requester's rights: an unknown user is "not found" for anyone.
asio::awaitable<Result<objects::ListResponse<SimplePermission>>>
list_by_user(SimplePermissionListByUserService::Ctx& ctx) {
  QX_CO_TRY(auto user, co_await user_steps::user_by_reference(*ctx.connection, ctx.request.params.user));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::SelfUserOrManageAccess, authz::user_scope(user.id)));
  co_return co_await list_user_permissions(*ctx.connection, user.id);
}

asio::awaitable<Result<objects::ListResponse<SimpleProjectAccess>>>
list_by_project(SimplePermissionListByProjectService::Ctx& ctx) {
  // The requirement below is scoped to the project's id, so the project has to be resolved first;
  // the listing then uses that same id.
  QX_CO_TRY(auto project, co_await queries::active_project(*ctx.connection, ctx.request.params.project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageAccessOrManageProject,
                                           authz::project_scope(project.id)));
  co_return co_await list_project_access(*ctx.connection, project.id);
}

} // namespace

SimplePermissionListByUserService simple_permission_list_by_user_service(const SimplePermissionResources& r) {
  return SimplePermissionListByUserService(r.pool, r.rbac, list_by_user);
}

SimplePermissionListByProjectService simple_permission_list_by_project_service(const SimplePermissionResources& r) {
  return SimplePermissionListByProjectService(r.pool, r.rbac, list_by_project);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::SimplePermissionListByUserService);
QX_SERVICE_ENVELOPE(qx::access::SimplePermissionListByProjectService);
