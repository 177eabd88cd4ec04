// Which role and permission rows the simple security mode can show, and the reasons it cannot.

#include <gtest/gtest.h>

#include "qx/authz/rbac/simple_mode.hpp"

namespace simple_mode_test {

using namespace qx::authz;

// The judge's reasons for roles in catalog order and rows newest id first, as start-up reads them.
std::vector<std::string> representability_reasons(std::span<const RoleSummary> roles,
                                                  std::span<const PermissionRow> rows,
                                                  std::span<const std::pair<std::string, std::string>> extensions) {
  RepresentabilityJudge judge(std::vector<RoleSummary>(roles.begin(), roles.end()));
  for (const auto& row : rows)
    judge.add(row);
  return judge.reasons(extensions);
}
using qx::objects::EntityId;
using qx::objects::RoleKind;

RoleId role_id(int n) { return RoleId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }
EntityId project(int n) { return EntityId(qx::objects::Id::parse(fmt::format("{:024}00", 1000 + n)).value()); }

PermissionRow row(int role, std::string type, std::string permission, std::optional<EntityId> on = std::nullopt) {
  PermissionRow r;
  r.id = PermissionId::new_id();
  r.role_id = role_id(role);
  r.entity_type = std::move(type);
  r.permission_type = std::move(permission);
  r.entity_id = on;
  return r;
}

const EntityId all_marker = EntityId::parse(any_entity_id_text).value();

std::vector<PermissionRow> sys_admin_rows(int role) {
  // Stored with the any-entity id, as the catalog does; read like NULL.
  return {row(role, "system", "manage_access", all_marker), row(role, "system", "create_projects", all_marker),
          row(role, "system", "manage_roles", all_marker), row(role, "project", "manage_project", all_marker)};
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SimpleMode, TheSeededCatalogIsRepresentable) {
  std::vector<RoleSummary> roles{{role_id(1), "sys_admin", RoleKind::SysAdmin},
                                 {role_id(2), "default", RoleKind::Default},
                                 {role_id(3), "project_creator", RoleKind::ProjectCreator},
                                 {role_id(4), "p1_view", RoleKind::ProjectView}};
  auto rows = sys_admin_rows(1);
  rows.push_back(row(1, "ai", "manage_ai"));
  rows.push_back(row(2, "system", "create_projects"));
  rows.push_back(row(2, "project", "view_project"));
  rows.push_back(row(3, "system", "create_projects"));
  rows.push_back(row(4, "project", "view_project", project(1)));
  EXPECT_EQ(representability_reasons(roles, rows, Pairs{{"ai", "manage_ai"}}), std::vector<std::string>{});
}

TEST(SimpleMode, ReasonsPerRoleKind) {
  const auto p = project(7);
  const std::string pt = p.to_text();
  struct Case {
    std::string name;
    RoleSummary role;
    std::vector<PermissionRow> rows;
    Pairs extensions;
    std::vector<std::string> reasons;
  };
  auto admin_plus = sys_admin_rows(1);
  admin_plus.push_back(row(1, "project", "view_project", p));
  auto admin_minus = sys_admin_rows(1);
  admin_minus.erase(admin_minus.begin() + 2);
  const std::vector<Case> cases{
      {"sys_admin with one more row",
       {role_id(1), "sys_admin", RoleKind::SysAdmin},
       admin_plus,
       {},
       {"the 'sys_admin' role has been modified from its default composition: unexpected permission (project:" + pt +
        ", view_project)"}},
      {"sys_admin without manage_roles",
       {role_id(1), "admins", RoleKind::SysAdmin},
       admin_minus,
       {},
       {"the 'sys_admin' role is missing its default permission (system, manage_roles); role 'admins' no longer "
        "matches its fixed composition"}},
      {"sys_admin without the extension grant",
       {role_id(1), "sys_admin", RoleKind::SysAdmin},
       sys_admin_rows(1),
       {{"ai", "manage_ai"}},
       {"the 'sys_admin' role is missing its default permission (ai, manage_ai); role 'sys_admin' no longer matches "
        "its fixed composition"}},
      {"default with specific and system rows",
       {role_id(2), "default", RoleKind::Default},
       {row(2, "project", "view_project", p), row(2, "system", "manage_roles"), row(2, "system", "create_projects"),
        row(2, "ai", "manage_ai")},
       {},
       {"the 'default' role holds a specific-project permission (project:" + pt +
            ", view_project) on role 'default'; the Simple surface only allows system or project:__all__ rows on "
            "'default'",
        "the 'default' role holds the system permission (system, manage_roles) on role 'default', which the Simple "
        "surface cannot describe (only 'create_projects' is allowed on 'default')"}},
      {"project_creator with a project",
       {role_id(3), "project_creator", RoleKind::ProjectCreator},
       {row(3, "project", "manage_project", p), row(3, "project", "manage_project")},
       {},
       {"the system role 'project_creator' holds a specific-project permission (project:" + pt +
        ", manage_project) on role 'project_creator'; project access must flow through per-project roles"}},
      {"project_view without rows",
       {role_id(4), "pv", RoleKind::ProjectView},
       {},
       {},
       {"the per-project role 'pv' should hold exactly one 'view_project' permission on its project, but holds 0"}},
      {"project_view with two rows",
       {role_id(4), "pv", RoleKind::ProjectView},
       {row(4, "project", "view_project", p), row(4, "project", "view_project", project(8))},
       {},
       {"the per-project role 'pv' should hold exactly one 'view_project' permission on its project, but holds 2"}},
      {"project_admin with stray rows",
       {role_id(5), "pa", RoleKind::ProjectAdmin},
       {row(5, "system", "manage_access"), row(5, "project", "manage_project"), row(5, "project", "view_project", p),
        row(5, "project", "manage_project", p)},
       {},
       {"the per-project role 'pa' holds a system permission (system, manage_access); per-project roles must hold "
        "only their single project permission",
        "the per-project role 'pa' holds a wildcard permission (project:__all__, manage_project); per-project roles "
        "must be scoped to their own project",
        "the per-project role 'pa' holds an unexpected project permission (project:" + pt +
            ", view_project) (expected only 'manage_project')"}},
      {"custom without rows",
       {role_id(6), "ops", RoleKind::Custom},
       {},
       {},
       {"role 'ops' is a custom role (kind=custom); Simple Security Mode has no concept of custom roles"}},
  };
  for (const auto& c : cases) {
    std::vector<RoleSummary> roles{c.role};
    EXPECT_EQ(representability_reasons(roles, c.rows, c.extensions), c.reasons) << c.name;
  }
}

TEST(SimpleMode, RowTexts) {
  EXPECT_EQ(row_display(row(1, "system", "manage_access", project(1))), "(system, manage_access)");
  EXPECT_EQ(row_display(row(1, "project", "view_project")), "(project:__all__, view_project)");
  EXPECT_EQ(row_display(row(1, "project", "view_project", all_marker)), "(project:__all__, view_project)");
  EXPECT_EQ(row_display(row(1, "ai", "manage_ai", project(1))), "(ai, manage_ai)");
}

} // namespace simple_mode_test
