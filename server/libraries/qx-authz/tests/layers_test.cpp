// Requirement checks as service pipelines apply them, and the projects a requester may see.

#include <gtest/gtest.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/registry.hpp"

namespace layers_test {

using namespace qx::authz;
namespace req = qx::authz::requirements;

// Checks in memory, without a catalog, whether grants satisfy a requirement in a scope, how a
// refusal reads, and which projects a set of grants makes visible. The helpers turn small numbers
// into ids and permissions into grants, which are gathered in a GrantMap; the tests hand that map
// to check_requirement with a requester, a requirement and a scope, or to visible_projects alone.
// The same number gives the same id on each call, which is what lets a grant match a scope built
// elsewhere.
ProjectId project(int n) { return ProjectId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }
// The number is padded to 24 digits and followed by "00", so user(1) parses 23 zeros, a 1 and two
// more zeros, 26 characters in all.
UserId user(int n) { return UserId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }

// The two lists keep the grant types apart for the add overloads. The system list may be left out,
// but a case with system grants alone must pass an empty first list.
GrantMap grants(std::initializer_list<ProjectGrant> p, std::initializer_list<SystemGrant> s = {}) {
  GrantMap m;
  for (const auto& g : p)
    m.add(g);
  for (const auto& g : s)
    m.add(g);
  return m;
}
ProjectGrant on(int p, ProjectPermission perm) { return {Entity<ProjectId>::of(project(p)), perm}; }
ProjectGrant on_all(ProjectPermission perm) { return {Entity<ProjectId>::all(), perm}; }
SystemGrant sys(SystemPermission perm) { return {Entity<SystemEntity>::all(), perm}; }

TEST(RequirementCheck, RequirementsAgainstGrants) {
  // The second field is false for an ordinary requester, so what alice may do depends on the
  // grants and on her being user 1.
  const Requester alice{user(1), false};
  struct Case {
    GrantMap grants;
    Requirement requirement;
    Scope scope;
    bool allowed;
  };
  // The scope decides which grants count. Managing project 2 satisfies
  // ManageAccessOrAnyProjectManager in the system scope, which names no project, while developing
  // project 2 does not. Managing project 3 satisfies ManageAccessOrManageProject on project 3 but
  // not on project 4, whereas the system permission ManageAccess satisfies it without any project
  // grant.
  const Case cases[] = {
      {GrantMap{}, req::ViewProject, project_scope(project(1)), false},
      {grants({on(1, ProjectPermission::ViewProject)}), req::ViewProject, project_scope(project(1)), true},
      {grants({on(1, ProjectPermission::ViewProject)}), req::DevelopProject, project_scope(project(1)), false},
      {grants({on(2, ProjectPermission::ManageProject)}), req::ManageAccessOrAnyProjectManager, system_scope(), true},
      {grants({}, {sys(SystemPermission::ManageAccess)}), req::ManageAccessOrAnyProjectManager, system_scope(), true},
      {grants({on(2, ProjectPermission::DevelopProject)}), req::ManageAccessOrAnyProjectManager, system_scope(), false},
      {grants({}, {sys(SystemPermission::ManageAccess)}), req::ManageAccessOrManageProject, project_scope(project(3)),
       true},
      {grants({on(3, ProjectPermission::ManageProject)}), req::ManageAccessOrManageProject, project_scope(project(3)),
       true},
      {grants({on(3, ProjectPermission::ManageProject)}), req::ManageAccessOrManageProject, project_scope(project(4)),
       false},
      {grants({}, {sys(SystemPermission::ManageRoles)}), req::ManageRoles, system_scope(), true},
      {grants({}, {sys(SystemPermission::ManageRoles)}), req::CreateProjects, system_scope(), false},
      // The self grant: a user is always themself, never another user.
      {GrantMap{}, req::SelfUser, user_scope(user(1)), true},
      {GrantMap{}, req::SelfUser, user_scope(user(2)), false},
      {GrantMap{}, req::SelfUserOrManageAccess, user_scope(user(2)), false},
      {grants({}, {sys(SystemPermission::ManageAccess)}), req::SelfUserOrManageAccess, user_scope(user(2)), true},
      {GrantMap{}, req::ManageAi, ai_scope(), false},
  };
  int i = 0;
  for (const auto& c : cases)
    EXPECT_EQ(check_requirement(c.grants, alice, c.requirement, c.scope).has_value(), c.allowed) << "case " << i++;

  // Alice is user 1 and the scope is user 2, so the self grant cannot help here: an explicit
  // requester grant on another user satisfies SelfUser too.
  GrantMap requester_on_bob;
  requester_on_bob.add(UserGrant{Entity<UserId>::of(user(2)), UserPermission::Requester});
  EXPECT_TRUE(check_requirement(requester_on_bob, alice, req::SelfUser, user_scope(user(2))));
  GrantMap ai;
  ai.add(AiGrant{Entity<AiEntity>::all(), AiPermission::ManageAi});
  EXPECT_TRUE(check_requirement(ai, alice, req::ManageAi, ai_scope()));
}

TEST(RequirementCheck, InternalCallersPassEverything) {
  const Requester worker{user(9), true};
  // The map is empty, and a project scope is used even for system, user and ai requirements, so
  // only the requester's internal flag can make these checks pass.
  for (const auto& r : {req::ViewProject, req::ManageRoles, req::SelfUser, req::ManageAi})
    EXPECT_TRUE(check_requirement(GrantMap{}, worker, r, project_scope(project(1))));
}

TEST(RequirementCheck, ForbiddenNamesTheRequirementAndTheEntity) {
  const Requester alice{user(1), false};
  auto p = project(77);
  struct Case {
    Requirement requirement;
    Scope scope;
    std::string message;
  };
  // A requirement with alternatives lists them in parentheses, and one that looks across projects
  // wraps the inner name in OnAnyProject<...>. The texts are compared whole, so renaming a
  // requirement or an entity marker changes what these cases expect.
  const Case cases[] = {
      {req::ViewProject, project_scope(p),
       "Forbidden: requester does not satisfy qx_authz::rbac::layers::ViewProject on project:" + p.to_text()},
      {req::ManageAccessOrManageProject, project_scope(p),
       "Forbidden: requester does not satisfy (qx_authz::rbac::layers::ManageAccess, "
       "qx_authz::rbac::layers::ManageProject) on project:" +
           p.to_text()},
      {req::ManageAccessOrAnyProjectManager, system_scope(),
       "Forbidden: requester does not satisfy (qx_authz::rbac::layers::ManageAccess, "
       "qx_authz::rbac::layers::OnAnyProject<qx_authz::rbac::layers::ManageProject>) on system:__system__"},
      {req::SelfUserOrManageAccess, user_scope(user(2)),
       "Forbidden: requester does not satisfy (qx_authz::rbac::layers::SelfUser, "
       "qx_authz::rbac::layers::ManageAccess) on user:" +
           user(2).to_text()},
      {req::ManageAi, ai_scope(), "Forbidden: requester does not satisfy qz_authz::permissions::ManageAi on ai:__ai__"},
  };
  for (const auto& c : cases) {
    auto r = check_requirement(GrantMap{}, alice, c.requirement, c.scope);
    // Stops the test if the check passed, since the lines below read the error, which exists only
    // on refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), "RbacError::3000");
  }
}

TEST(VisibleProjects, AllOrTheNamedProjects) {
  // A single grant on all projects settles the answer, and the project named beside it is left out
  // of the ids. A caller therefore has to read the flag first: empty ids mean every project when
  // it is set and none when it is not.
  auto any_all =
      visible_projects(grants({on(1, ProjectPermission::ViewProject), on_all(ProjectPermission::ManageProject)}));
  EXPECT_TRUE(any_all.all);
  EXPECT_TRUE(any_all.ids.empty());
  // Four grants give two ids: project 1 is held with two permissions but listed once, and the
  // system grant adds no project.
  auto named = visible_projects(grants({on(1, ProjectPermission::ViewProject), on(2, ProjectPermission::ManageProject),
                                        on(1, ProjectPermission::DevelopProject)},
                                       {sys(SystemPermission::ManageAccess)}));
  EXPECT_FALSE(named.all);
  EXPECT_EQ(named.ids, (std::vector<ProjectId>{project(1), project(2)}));
  auto none = visible_projects(grants({}, {sys(SystemPermission::CreateProjects)}));
  EXPECT_FALSE(none.all);
  EXPECT_TRUE(none.ids.empty());
}

} // namespace layers_test
