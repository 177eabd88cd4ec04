// The flat permissions of the simple security mode as the listings derive them from the memberships
// and role permissions of an installed catalog, through the services' envelopes.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/access/simple_permission_services.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace simple_permissions_test {

namespace asio = boost::asio;
namespace records = qx::records;
using qx::Result;
using qx::access::SimplePermission;
using qx::access::SimpleProjectAccess;
using qx::objects::SimplePermissionType;
using qx::testing::run_async;

const std::string admin(qx::schema::admin_user_id);
// The entity id of grants that cover every project, or the system as a whole, in the seed below.
constexpr std::string_view all_entities = "00000000000000000000000204";

// Ids with a marker letter and a number: 26 base32hex characters ending in '0'.
std::string flat_id(char marker, int n) { return fmt::format("000000000000000000000{}{:03}0", marker, n); }

// The marker keeps the kinds apart: project 1 ends in p0010 and user 1 in u0010, so equal numbers
// do not clash.
const std::string shop = flat_id('p', 1), depot = flat_id('p', 2), gone = flat_id('p', 3);
const std::string dora = flat_id('u', 1), erin = flat_id('u', 2), fred = flat_id('u', 3), gus = flat_id('u', 4),
                  robot = flat_id('u', 5), hal = flat_id('u', 6);

// The values are positional and must follow the column order of the installed schema, as in the
// other row helpers. A deleted project carries its own name in the last column, a live one NULL.
std::string project_row(const std::string& id, std::string_view name, bool deleted = false) {
  return fmt::format("INSERT INTO projects VALUES ('{0}', '{1}', '', '/{1}', now(), '{2}', now(), '{2}', {3});", id,
                     name, admin, deleted ? fmt::format("'{}'", name) : std::string("NULL"));
}
// The flag is formatted as the word true or false, which SQL reads as a boolean without quotes.
std::string user_row(const std::string& id, std::string_view name, bool system = false) {
  return fmt::format("INSERT INTO users VALUES ('{0}', '{1}', 'Full', NULL, now(), '{2}', now(), '{2}', '-', now(), "
                     "false, true, {3});",
                     id, name, admin, system);
}
// Without a project the last but one value is NULL, as for the custom roles; the project roles
// name the project they belong to.
std::string role_row(const std::string& id, std::string_view name, std::string_view kind,
                     const std::optional<std::string>& project = std::nullopt) {
  return fmt::format("INSERT INTO roles VALUES ('{0}', '{1}', '', now(), '{2}', now(), '{2}', '{3}', {4}, false);", id,
                     name, admin, kind, project ? fmt::format("'{}'", *project) : std::string("NULL"));
}
// The number becomes the row's id, so it must differ from that of each other grant in the seed.
// Membership rows have a marker of their own and may reuse the numbers.
std::string grant_row(int n, const std::string& role, std::string_view permission, std::string_view entity_type,
                      std::string_view entity) {
  return fmt::format("INSERT INTO permissions VALUES ('{}', '{}', '{}', '{}', '{}', '{}', now(), false);",
                     flat_id('g', n), role, permission, entity_type, entity, admin);
}
std::string member_row(int n, const std::string& user, const std::string& role) {
  return fmt::format("INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);", flat_id('m', n), user,
                     role, admin);
}

// The tests share one catalog, seeded once, and do nothing but list from it. A test that wrote to
// it would change what the others see, in whatever order they run.
class SimplePermissions : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The admin user comes with the installed catalog: no row is seeded for it, yet the seed names
    // it as the creator of rows and the tests expect permissions of it.
    catalog_ = qx::testing::TestCatalog::installed("simple_permissions");
    const std::string shop_view = flat_id('r', 1), shop_admin = flat_id('r', 2), depot_dev = flat_id('r', 3),
                      gone_view = flat_id('r', 4), readers = flat_id('r', 5), old_admins = flat_id('r', 6),
                      all_managers = flat_id('r', 7);
    // Projects, users, roles, grants and memberships go in this order, so that a row refers to
    // seeded rows that are already there.
    std::string seed = project_row(shop, "shop") + project_row(depot, "depot") + project_row(gone, "gone", true);
    seed += user_row(dora, "dora") + user_row(erin, "erin") + user_row(fred, "fred") + user_row(gus, "gus") +
            user_row(robot, "robot", true) + user_row(hal, "hal");
    seed += role_row(shop_view, "shop_view", "project_view", shop) +
            role_row(shop_admin, "shop_admin", "project_admin", shop) +
            role_row(depot_dev, "depot_dev", "project_dev", depot) +
            role_row(gone_view, "gone_view", "project_view", gone) + role_row(readers, "readers", "custom") +
            role_row(old_admins, "old_admins", "custom") + role_row(all_managers, "all_managers", "custom");
    // Grants 1 and 5 both give view_project on the shop, through two roles that dora holds, which
    // sets up the duplicate. Grant 7 is what makes fred and gus system administrators, while grant
    // 6 gives erin manage_system directly through a custom role.
    seed += grant_row(1, shop_view, "view_project", "project", shop) +
            grant_row(2, shop_admin, "manage_project", "project", shop) +
            grant_row(3, depot_dev, "develop_project", "project", depot) +
            grant_row(4, gone_view, "view_project", "project", gone) +
            grant_row(5, readers, "view_project", "project", shop) +
            grant_row(6, old_admins, "manage_system", "system", all_entities) +
            grant_row(7, all_managers, "manage_project", "project", all_entities) +
            grant_row(8, all_managers, "manage_access", "system", all_entities) +
            grant_row(9, readers, "view_project", "project", all_entities);
    // dora: the shop's viewer twice over, and a viewer of a deleted project; erin: an administrator of
    // old; fred: manage_project on every project; gus: the shop's administrator and fred's peer; robot:
    // a system user in the shop's viewers; hal: the depot's developer only.
    seed += member_row(1, dora, shop_view) + member_row(2, dora, readers) + member_row(3, dora, gone_view) +
            member_row(4, erin, old_admins) + member_row(5, fred, all_managers) + member_row(6, gus, shop_admin) +
            member_row(7, gus, all_managers) + member_row(8, robot, shop_view) + member_row(9, hal, depot_dev);
    catalog_.sql(seed);
  }

  // Runs one request through a service made for it alone. The pool and the rbac source are new on
  // each call, so no grants cached for one requester or test carry over to the next.
  template <class Service, class Request>
  static auto answer_of(Service (*make)(const qx::access::SimplePermissionResources&), Request request) {
    // An optional, because the answer comes into being inside the coroutine and has to outlive it.
    // The lambda holds out and request by reference, so run_async must have finished the coroutine
    // before this function goes on.
    std::optional<Result<typename Service::Response>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = make({pool, rbac});
      out.emplace(co_await service.call(std::move(request)));
      co_return 0;
    });
    return std::move(*out);
  }

  // Each call makes a session with a new token id. The text must be a well-formed user id, not a
  // name, as the parsed value is taken without a check.
  static records::RequestContext session_of(const std::string& user) {
    return records::RequestContext::for_session(qx::objects::AccessTokenId::new_id(),
                                                qx::objects::UserId::parse(user).value());
  }

  // The leading "~" marks the reference as an id; without it the text would be taken as a name.
  // The requester is admin unless a test asks as someone else.
  static std::vector<SimplePermission> by_user(const std::string& user, const std::string& requester = admin) {
    qx::access::ListByUserRequest request{
        session_of(requester), {qx::objects::UserIdName::parse("~" + user).value()}, {}};
    auto answer = answer_of(qx::access::simple_permission_list_by_user_service, std::move(request));
    // The error is streamed, and so read, when the check fails and not otherwise. EXPECT lets the
    // helper go on, so the return below needs its own test and gives an empty list on failure.
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer ? answer->data.data : std::vector<SimplePermission>{};
  }

  // Takes the reference as it stands, a name such as "shop" or "~" and an id, so that the tests
  // can use both forms.
  static std::vector<SimpleProjectAccess> by_project(const std::string& project) {
    qx::access::ListByProjectRequest request{
        session_of(admin), {qx::objects::ProjectIdName::parse(project).value()}, {}};
    auto answer = answer_of(qx::access::simple_permission_list_by_project_service, std::move(request));
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer ? answer->data.data : std::vector<SimpleProjectAccess>{};
  }

  // Static, since SetUpTestSuite fills it before any test object exists.
  static inline qx::testing::TestCatalog catalog_;
};

// A permission without a project stands for one on the whole system, or for one whose project was
// deleted.
SimplePermission flat(SimplePermissionType permission, std::optional<std::string> project = std::nullopt) {
  return {permission, project ? std::optional(qx::objects::ProjectName::from_stored(*project)) : std::nullopt};
}

// Comparing text makes a failed check readable: dora's rows come out as "view_project@shop
// view_project@- ". Each row leaves a space behind it, the last one too, and expected strings must
// include it.
std::string shown(const std::vector<SimplePermission>& rows) {
  std::string out;
  for (const auto& row : rows)
    out += fmt::format("{}@{} ", qx::objects::code(row.permission), row.project ? row.project->str() : "-");
  return out;
}

TEST_F(SimplePermissions, TheUserListingDerivesEachFlatPermissionOnce) {
  using P = SimplePermissionType;
  struct Case {
    std::string user;
    std::vector<SimplePermission> expected;
  };
  // For dora, memberships 1 and 2 both lead to the shop and give one row, and membership 3 leads
  // to the deleted project and gives the row without a project. The view of every project that she
  // has through grant 9 adds no third row.
  const Case cases[] = {
      // Through two roles once; a deleted project's grant keeps no project; wildcards have no flat name.
      {dora, {flat(P::ViewProject, "shop"), flat(P::ViewProject)}},
      {erin, {flat(P::ManageSystem)}},
      // manage_project on every project is a system administrator; manage_access has no flat name.
      {fred, {flat(P::ManageSystem)}},
      {hal, {flat(P::DevelopProject, "depot")}},
      {admin, {flat(P::CreateProjects), flat(P::ManageSystem)}},
  };
  for (const Case& c : cases) {
    auto rows = by_user(c.user);
    // Both sides are sorted, so the order of the listing is not tested. Sorting removes nothing,
    // so a permission listed twice would still fail the comparison.
    auto sorted = [](std::vector<SimplePermission> v) {
      std::sort(v.begin(), v.end(), [](const SimplePermission& a, const SimplePermission& b) {
        // Rows with equal permissions are ordered by project, and an empty optional sorts before
        // any name.
        return std::pair(a.permission, a.project) < std::pair(b.permission, b.project);
      });
      return v;
    };
    EXPECT_EQ(shown(sorted(rows)), shown(sorted(c.expected))) << c.user;
  }
}

// A user has one line for each source here: gus appears twice, through the project role and as a
// system administrator. The user listing differs in that it folds dora's two roles into one row.
TEST_F(SimplePermissions, TheProjectListingNamesEverySourceAndNoSystemUser) {
  auto rows = by_project("shop");
  std::vector<std::string> lines;
  for (const auto& row : rows)
    lines.push_back(fmt::format("{} {} {}", row.user.str(), qx::objects::code(row.permission), row.source));
  std::sort(lines.begin(), lines.end());
  // The custom role's shop grant and the deleted project's role confer nothing here; robot is a system
  // user; erin's "system" manage_system row does not make her a system administrator of this listing.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "admin manage_system system (manage_system)", "dora view_project project (shop_view)",
                       "fred manage_system system (manage_system)", "gus manage_project project (shop_admin)",
                       "gus manage_system system (manage_system)"}));
  // The project is named by id this time. The administrators are admin, fred and gus; were erin
  // counted as one, there would be five rows.
  EXPECT_EQ(by_project("~" + depot).size(), 4u); // hal, and the three system administrators
}

TEST_F(SimplePermissions, ListingAnotherUserNeedsManageAccessListingOneselfDoesNot) {
  // Requester and listed user are the same, which satisfies SelfUser although hal holds no
  // manage_access.
  EXPECT_EQ(shown(by_user(hal, hal)), "develop_project@depot ");
  // Dora is named by name, yet the refusal below carries her id, so the reference is resolved
  // before the right is checked.
  qx::access::ListByUserRequest request{session_of(hal), {qx::objects::UserIdName::parse("dora").value()}, {}};
  auto refused = answer_of(qx::access::simple_permission_list_by_user_service, std::move(request));
  // ASSERT and not EXPECT: the next check reads the error, which exists only if the call was
  // refused.
  ASSERT_FALSE(refused.has_value());
  // The whole text is compared, so a change to the order or the names of the listed requirements
  // fails the test.
  EXPECT_EQ(refused.error().message(),
            fmt::format("Forbidden: requester does not satisfy (qx_authz::rbac::layers::SelfUser, "
                        "qx_authz::rbac::layers::ManageAccess) on user:{}",
                        dora));
}

} // namespace simple_permissions_test
