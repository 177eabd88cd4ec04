/*
 * Decides whether a requester's grants meet a requirement on a scope, and which projects a
 * requester can see. require loads the user's grants and passes them to check_requirement, which
 * tries them, then the user's grants on themselves, through satisfies. The project list takes the
 * same cached grants and turns them into a list condition.
 */
#include "qx/authz/rbac/layers.hpp"

#include <algorithm>
#include <unordered_set>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/envelope.hpp"

namespace qx::authz {
namespace {

// These texts reach the caller in RbacError through Requirement::text. They are written out in
// full because ManageAi has a different prefix from the others.
std::string_view need_text(Need n) {
  switch (n) {
  case Need::ViewProject: return "qx_authz::rbac::layers::ViewProject";
  case Need::DevelopProject: return "qx_authz::rbac::layers::DevelopProject";
  case Need::ManageProject: return "qx_authz::rbac::layers::ManageProject";
  case Need::ManageAccess: return "qx_authz::rbac::layers::ManageAccess";
  case Need::CreateProjects: return "qx_authz::rbac::layers::CreateProjects";
  case Need::ManageRoles: return "qx_authz::rbac::layers::ManageRoles";
  case Need::SelfUser: return "qx_authz::rbac::layers::SelfUser";
  case Need::OnAnyProjectManage: return "qx_authz::rbac::layers::OnAnyProject<qx_authz::rbac::layers::ManageProject>";
  case Need::ManageAi: return "qz_authz::permissions::ManageAi";
  }
  return {};
}

bool project_need(const GrantMap& g, ProjectPermission p, const Scope& scope) {
  // A scope of another kind gives a null pointer here, so the need is refused rather than raising
  // an error.
  const auto* on = std::get_if<Entity<ProjectId>>(&scope);
  return on && project_grants_satisfy(g, p, *on);
}

} // namespace

Requester requester_of(const records::RequestContext& context) { return {context.user_id, context.internal}; }

std::string scope_text(const Scope& scope) {
  return std::visit([](const auto& e) { return scoped_text(e); }, scope);
}

std::string Requirement::text() const {
  if (!second)
    return std::string(need_text(first));
  // Printed as a pair, although meeting either need is enough.
  return fmt::format("({}, {})", need_text(first), need_text(*second));
}

// Only the three plain project needs and SelfUser look at the scope; the others depend on the
// grants alone. A value without a case falls through to false, so a new need is refused until it
// is handled here.
bool satisfies(const GrantMap& g, Need need, const Scope& scope) {
  switch (need) {
  case Need::ViewProject: return project_need(g, ProjectPermission::ViewProject, scope);
  case Need::DevelopProject: return project_need(g, ProjectPermission::DevelopProject, scope);
  case Need::ManageProject: return project_need(g, ProjectPermission::ManageProject, scope);
  case Need::ManageAccess: return system_grants_satisfy(g, SystemPermission::ManageAccess);
  case Need::CreateProjects: return system_grants_satisfy(g, SystemPermission::CreateProjects);
  case Need::ManageRoles: return system_grants_satisfy(g, SystemPermission::ManageRoles);
  case Need::SelfUser: {
    const auto* on = std::get_if<Entity<UserId>>(&scope);
    return on && user_grants_satisfy(g, *on);
  }
  case Need::OnAnyProjectManage: return any_project_grant_at_least(g, ProjectPermission::ManageProject);
  case Need::ManageAi: return ai_grants_satisfy(g);
  }
  return false;
}

bool satisfies(const GrantMap& g, const Requirement& r, const Scope& scope) {
  return satisfies(g, r.first, scope) || (r.second && satisfies(g, *r.second, scope));
}

Result<void> check_requirement(const GrantMap& role_grants, const Requester& requester, const Requirement& requirement,
                               const Scope& scope) {
  if (requester.internal)
    return {};
  // The grants on oneself are built only when the role grants do not suffice.
  if (satisfies(role_grants, requirement, scope) || satisfies(self_grants(requester.user_id), requirement, scope))
    return {};
  return fail(RbacError{requirement.text(), scope_text(scope)});
}

asio::awaitable<Result<void>> require(SqlRbacSource& source, const Requester& requester, Requirement requirement,
                                      Scope scope) {
  // check_requirement makes the same test, but making it here spares internal requesters the load,
  // and a failure of it.
  if (requester.internal)
    co_return Result<void>{};
  // The shared pointer keeps this map alive even if a purge drops it from the cache meanwhile.
  QX_CO_TRY(auto grants, co_await source.grants_for(requester.user_id));
  co_return check_requirement(*grants, requester, requirement, scope);
}

// A user who created thousands of projects holds several grants on each: the ids seen are hashed, where
// a search of the list for every grant cost 18 ms a request at 2,800 projects.
VisibleProjects visible_projects(const GrantMap& role_grants) {
  // A grant on all is looked up first: an administrator of every project may also hold one on each
  // project they created, before it in the list.
  for (auto permission :
       {ProjectPermission::ViewProject, ProjectPermission::DevelopProject, ProjectPermission::ManageProject})
    if (role_grants.project.contains({Entity<ProjectId>::all(), permission}))
      return VisibleProjects{true, {}};
  // Reached only without one of the three grants on all projects. Any grant on a project makes it
  // visible, whatever its permission.
  VisibleProjects out;
  std::unordered_set<ProjectId> seen;
  for (const auto& g : role_grants.project)
    if (seen.insert(g.on.id()).second)
      out.ids.push_back(g.on.id());
  return out;
}

std::vector<objects::ListCondition> visible_projects_condition(const VisibleProjects& visible,
                                                               std::string_view column) {
  // No condition means no filter. A user who sees no project must not end up here: their empty id
  // list goes into an IN condition below instead.
  if (visible.all)
    return {};
  std::vector<objects::SqlValue> ids;
  ids.reserve(visible.ids.size());
  for (const ProjectId& id : visible.ids)
    ids.push_back(queries::key_sql_value(id));
  return {objects::filter_expr_in(column, std::move(ids))};
}

// Internal requesters get no shortcut here; the list follows from the grants of their user id.
asio::awaitable<Result<VisibleProjects>> visible_project_ids(SqlRbacSource& source, const Requester& requester) {
  QX_CO_TRY(auto grants, co_await source.grants_for(requester.user_id));
  co_return visible_projects(*grants);
}

} // namespace qx::authz
