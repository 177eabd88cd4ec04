// The reasons the simple security mode gives for the catalog's roles and rows, as the start-up reads
// and judges them: each case changes a freshly installed catalog in a transaction that is rolled back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/authz/rbac/simple_mode.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace simple_mode_reasons_test {

namespace asio = boost::asio;
using qx::testing::run_async;

// Judges a freshly installed catalog under many small changes and compares the reasons given with
// exact texts. Two helpers build SQL for roles and their permission rows; a case joins such texts,
// and the fixture runs them in a transaction, has the catalog judged over that same connection and
// rolls back. The joined statements run in order, so a role has to come before the rows that look
// it up by name. The installed catalog is shared by the tests, so each judgement relies on the
// rollback before it.
std::string new_id() { return qx::objects::Id::new_id().to_text(); }

// A role of the kind, by its name.
std::string role(std::string_view name, std::string_view kind) {
  // With no column list, the values must follow the order of the columns in the table. The id
  // stays inside this text, so later statements can reach the role only by its name. The system
  // user's id fills two columns from one argument.
  return fmt::format("INSERT INTO roles VALUES ('{0}', '{1}', 'R', now(), '{2}', now(), '{2}', '{3}', NULL, false);",
                     new_id(), name, qx::schema::system_user_id, kind);
}

// A row of the role named; no entity means every entity, stored with the catalog's marker. Each row is
// newer than the ones before it.
std::string grant(std::string_view role, std::string_view type, std::string_view permission,
                  std::string_view entity = qx::schema::all_entities_id) {
  // The subselect finds the role's id when the statement runs, which is why the role must already
  // exist under that name. The columns take the permission before the entity type, the reverse of
  // the parameters' order.
  return fmt::format(
      "INSERT INTO permissions VALUES ('{}', (SELECT id FROM roles WHERE name = '{}'), '{}', '{}', '{}', "
      "'{}', now(), false);",
      new_id(), role, permission, type, entity, qx::schema::system_user_id);
}

class SimpleModeReasons : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("authzs"); }

  // The reasons for the catalog with the statements applied, which are rolled back afterwards.
  static std::vector<std::string> reasons_with(const std::string& statements) {
    // The coroutine below returns only an int, so the reasons leave it through this variable,
    // captured by reference. Returning it afterwards relies on run_async having finished the
    // coroutine.
    std::vector<std::string> out;
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await catalog_.connect(false);
      // Sending BEGIN and the statements as one script means an error in either shows up here, and
      // the exception quotes the statements to tell which case failed. An empty string leaves a
      // bare BEGIN, so the seeded catalog itself is judged.
      if (auto begun = co_await c->execute_script("BEGIN;" + statements); !begun)
        throw std::runtime_error(begun.error().text + " in " + statements);
      const auto registry = qx::authz::RbacRegistry::with_core_kinds();
      // This must use the connection that holds the open transaction: the changes are not
      // committed, so another connection would see the catalog without them.
      auto judged = co_await qx::authz::simple_mode_reasons(*c, registry);
      (void)co_await c->execute_script("ROLLBACK;");
      // The result is looked at only after the rollback, so a failed judgement also leaves the
      // catalog as it was for the next case.
      if (!judged)
        throw std::runtime_error(judged.error().display());
      out = std::move(*judged);
      co_return 0;
    });
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

// One 'view_project' row on a single project is exactly what a role of kind project_view is to
// hold, so adding such a role is as silent as adding nothing.
TEST_F(SimpleModeReasons, TheSeededCatalogAndAPerProjectRoleOfItsOneRowGiveNone) {
  const std::string p = new_id();
  EXPECT_EQ(reasons_with(""), std::vector<std::string>{});
  EXPECT_EQ(reasons_with(role("p1_view", "project_view") + grant("p1_view", "project", "view_project", p)),
            std::vector<std::string>{});
}

TEST_F(SimpleModeReasons, EachKindOfRoleGivesItsReasons) {
  const std::string p = new_id();
  struct Case {
    std::string name;
    std::string statements;
    std::vector<std::string> reasons;
  };
  // Whole vectors are compared, so the number, order and wording of the reasons all count. In the
  // renaming case the DELETE has to precede the UPDATE, because it finds the role by its old name;
  // both findings then come back as one string. Some rows give no reason of their own: the 'ai'
  // row on 'default' and the manage_project row on all projects for 'project_creator'. In the case
  // with two rows, the second is on another project and is still counted, hence "holds 2".
  const std::vector<Case> cases{
      {"sys_admin with one more row",
       grant("sys_admin", "project", "view_project", p),
       {"the 'sys_admin' role has been modified from its default composition: unexpected permission (project:" + p +
        ", view_project)"}},
      {"sys_admin renamed and without manage_roles",
       "DELETE FROM permissions WHERE role_id = (SELECT id FROM roles WHERE name = 'sys_admin') "
       "AND permission_type = 'manage_roles'; UPDATE roles SET name = 'admins' WHERE name = 'sys_admin';",
       {"the 'sys_admin' role is missing its default permission (system, manage_roles); role 'admins' no longer "
        "matches its fixed composition"}},
      {"default with specific and system rows",
       grant("default", "project", "view_project", p) + grant("default", "system", "manage_roles") +
           grant("default", "ai", "manage_ai"),
       {"the 'default' role holds a specific-project permission (project:" + p +
            ", view_project) on role 'default'; the Simple surface only allows system or project:__all__ rows on "
            "'default'",
        "the 'default' role holds the system permission (system, manage_roles) on role 'default', which the Simple "
        "surface cannot describe (only 'create_projects' is allowed on 'default')"}},
      {"project_creator with a project",
       grant("project_creator", "project", "manage_project", p) + grant("project_creator", "project", "manage_project"),
       {"the system role 'project_creator' holds a specific-project permission (project:" + p +
        ", manage_project) on role 'project_creator'; project access must flow through per-project roles"}},
      {"project_view without rows",
       role("pv", "project_view"),
       {"the per-project role 'pv' should hold exactly one 'view_project' permission on its project, but holds 0"}},
      {"project_view with two rows",
       role("pv", "project_view") + grant("pv", "project", "view_project", p) +
           grant("pv", "project", "view_project", new_id()),
       {"the per-project role 'pv' should hold exactly one 'view_project' permission on its project, but holds 2"}},
      {"project_admin with stray rows",
       role("pa", "project_admin") + grant("pa", "system", "manage_access") + grant("pa", "project", "manage_project") +
           grant("pa", "project", "view_project", p) + grant("pa", "project", "manage_project", p),
       {"the per-project role 'pa' holds a system permission (system, manage_access); per-project roles must hold "
        "only their single project permission",
        "the per-project role 'pa' holds a wildcard permission (project:__all__, manage_project); per-project roles "
        "must be scoped to their own project",
        "the per-project role 'pa' holds an unexpected project permission (project:" + p +
            ", view_project) (expected only 'manage_project')"}},
      {"custom without rows",
       role("ops", "custom"),
       {"role 'ops' is a custom role (kind=custom); Simple Security Mode has no concept of custom roles"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reasons_with(c.statements), c.reasons) << c.name;
}

} // namespace simple_mode_reasons_test
