// Grants and sessions loaded from the installed catalog, their caches and what purges make visible.

#include "qx/common/executors.hpp"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <tuple>

#include "qx/authz/bootstrap.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/simple_mode.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/authz/session_provider.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/component.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace loading_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace qx::authz;
using namespace qx::database;
using qx::testing::run_async;
namespace req = qx::authz::requirements;

// The bootstrap's log events go to its own targets.
std::vector<spdlog::logger*> bootstrap_log_targets() {
  return {&qx::common::log_target("qz_authz::token"), &qx::common::log_target("qz_authz::bootstrap")};
}

const UserId admin = UserId::parse(qx::schema::admin_user_id).value();

// One catalog per suite and process; every test makes its own users, roles and sessions.
template <const char* Prefix> class CatalogTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed(Prefix); }

  static ServingPoolSettings serving(std::string schema) {
    ServingPoolSettings s = catalog_.serving(4);
    s.schema = std::move(schema);
    return s;
  }

  static asio::awaitable<std::shared_ptr<ServingPool>> open_pool() { return catalog_.open_serving(4); }

  // An owner connection on the catalog: what a writing service commits, or holds uncommitted.
  static asio::awaitable<std::unique_ptr<PgConnection>> writer() { return catalog_.connect(false); }
  static asio::awaitable<void> sql(PgConnection& c, std::string statements) {
    auto r = co_await c.execute_script(statements);
    if (!r)
      throw std::runtime_error(r.error().text + " in " + statements);
  }

  static std::string new_id() { return qx::objects::Id::new_id().to_text(); }
  static std::string user_sql(const std::string& id, bool enabled = true) {
    return fmt::format("INSERT INTO users VALUES ('{0}', 'u{0}', 'U', NULL, now(), '{1}', now(), '{1}', '-', now(), "
                       "false, {2}, false);",
                       id, qx::schema::system_user_id, enabled);
  }
  static std::string role_sql(const std::string& id, std::string_view kind = "custom") {
    return fmt::format("INSERT INTO roles VALUES ('{0}', 'r{0}', 'R', now(), '{1}', now(), '{1}', '{2}', NULL, false);",
                       id, qx::schema::system_user_id, kind);
  }
  static std::string member_sql(const std::string& user, const std::string& role) {
    return fmt::format("INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);", new_id(), user, role,
                       qx::schema::system_user_id);
  }
  // A grant; no entity means every entity, stored with the catalog's marker.
  static std::string grant_sql(const std::string& role, std::string_view type, std::string_view permission,
                               std::optional<std::string> entity = std::nullopt, std::string id = new_id()) {
    return fmt::format("INSERT INTO permissions VALUES ('{}', '{}', '{}', '{}', '{}', '{}', now(), false);", id, role,
                       permission, type, entity.value_or(std::string(qx::schema::all_entities_id)),
                       qx::schema::system_user_id);
  }

  // How many of the log's lines hold the text.
  static std::size_t count_lines(const qx::testing::LogCapture& log, std::string_view text) {
    std::size_t n = 0;
    for (const std::string& line : log.lines())
      n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The lines of the grant loads, from line `from` on.
  static std::vector<std::string> load_lines(const qx::testing::LogCapture& log, std::size_t from) {
    std::vector<std::string> out;
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].find("authz.rbac.") != std::string::npos || lines[i].find("authz: unknown") != std::string::npos)
        out.push_back(lines[i]);
    return out;
  }

  // The rows of the roles' grants, as their deletion returns them.
  static asio::awaitable<std::vector<PermissionRow>> grant_rows_of(PgConnection& c, std::vector<std::string> roles) {
    std::string among;
    for (const std::string& role : roles)
      among += (among.empty() ? "'" : ", '") + role + "'";
    auto rows = co_await c.query("SELECT id, role_id, permission_type, entity_type, entity_id FROM permissions WHERE "
                                 "role_id IN (" +
                                 among + ")");
    if (!rows)
      throw std::runtime_error(rows.error().text);
    std::vector<PermissionRow> out;
    for (int i = 0; i < rows->rows(); ++i) {
      PermissionRow& row = out.emplace_back();
      row.id = qx::objects::PermissionId::parse(rows->value(i, 0)).value();
      row.role_id = RoleId::parse(rows->value(i, 1)).value();
      row.permission_type = rows->value(i, 2);
      row.entity_type = rows->value(i, 3);
      if (!rows->is_null(i, 4))
        row.entity_id = qx::objects::EntityId::parse(rows->value(i, 4)).value();
    }
    co_return out;
  }

  static std::shared_ptr<const RbacRegistry> registry() {
    return std::make_shared<const RbacRegistry>(RbacRegistry::with_core_kinds());
  }

  // Each user's grants in order, and whether the user has an entry of their own (a user without one
  // shares the empty map with users unknown).
  static asio::awaitable<std::vector<std::string>> grants_of(SqlRbacSource& source, const std::vector<UserId>& users) {
    auto nobody = co_await source.grants_for(UserId::new_id());
    std::vector<std::string> out;
    for (const UserId& user : users) {
      auto grants = co_await source.grants_for(user);
      out.push_back(!grants || !nobody ? "error"s : (*grants)->debug() + (*grants == *nobody ? " (no entry)" : ""));
    }
    co_return out;
  }

  // The source's grants of the users and its lines, with one cache miss, against a fresh source's load
  // of every row.
  static asio::awaitable<void> expect_same_as_a_load(SqlRbacSource& source, std::shared_ptr<ServingPool> pool,
                                                     const qx::testing::LogCapture& log, std::vector<UserId> users,
                                                     std::string_view step) {
    const std::size_t from = log.lines().size();
    const std::size_t misses = count_lines(log, "Cache miss");
    const std::vector<std::string> rebuilt = co_await grants_of(source, users);
    EXPECT_EQ(count_lines(log, "Cache miss"), misses + 1) << step;
    auto rebuilt_lines = load_lines(log, from);
    SqlRbacSource fresh(registry(), std::move(pool));
    const std::size_t fresh_from = log.lines().size();
    const std::vector<std::string> loaded = co_await grants_of(fresh, users);
    EXPECT_EQ(rebuilt, loaded) << step;
    EXPECT_EQ(rebuilt_lines, load_lines(log, fresh_from)) << step << "\n" << log.text();
  }

  static inline qx::testing::TestCatalog catalog_;
};

constexpr char loading_prefix[] = "authz";
using Loading = CatalogTest<loading_prefix>;

TEST_F(Loading, TheSeededAdministratorManagesEveryProject) {
  run_async([&]() -> asio::awaitable<int> {
    SqlRbacSource source(registry(), co_await open_pool());
    Requester requester{admin, false};
    auto some_project = project_scope(ProjectId::new_id());
    auto manage = co_await require(source, requester, req::ManageProject, some_project);
    auto access = co_await require(source, requester, req::ManageAccess, system_scope());
    auto visible = co_await visible_project_ids(source, requester);
    EXPECT_TRUE(manage.has_value());
    EXPECT_TRUE(access.has_value());
    EXPECT_TRUE(visible && visible->all);
    co_return 0;
  });
}

TEST_F(Loading, TheRequirementStepOfAServicePipeline) {
  using Ctx = qx::tower::HandlerCtx<qx::records::ReadRequest<>, qx::tower::ProvideService<SqlRbacSource>,
                                    qx::tower::NoDatabase, qx::tower::NoScope>;
  const auto stranger = UserId::new_id();
  run_async([&]() -> asio::awaitable<int> {
    auto source = std::make_shared<SqlRbacSource>(registry(), co_await open_pool());
    std::vector<std::string> outcomes;
    for (const auto& context : {qx::records::RequestContext::for_session(AccessTokenId::new_id(), admin),
                                qx::records::RequestContext::for_session(AccessTokenId::new_id(), stranger),
                                qx::records::RequestContext::for_internal()}) {
      Ctx ctx{};
      ctx.request.context = context;
      std::get<0>(ctx.provided_values) = source;
      auto r = co_await require_step(ctx, req::ManageRoles, system_scope());
      outcomes.push_back(r ? "ok"s : r.error().code());
      auto visible = co_await visible_projects_step(ctx);
      outcomes.push_back(!visible ? "error"s : visible->all ? "all"s : std::to_string(visible->ids.size()));
    }
    // Internal callers pass every requirement, but list only what their own grants name.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "all", "RbacError::3000", "0", "ok", "0"}));
    co_return 0;
  });
}

TEST_F(Loading, GrantsAreTheUnionOfAUsersRoles) {
  const auto u1 = new_id(), u2 = new_id(), u3 = new_id(), r1 = new_id(), r2 = new_id(), r3 = new_id();
  // A role nobody holds is loaded all the same: its rows are judged, and it counts among the roles.
  const auto unheld = new_id();
  const auto p1 = ProjectId::new_id(), p2 = ProjectId::new_id();
  qx::testing::LogCapture log;
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, user_sql(u1) + user_sql(u2) + user_sql(u3) + role_sql(r1) + role_sql(r2) + role_sql(r3) +
                         grant_sql(r1, "project", "view_project", p1.to_text()) +
                         grant_sql(r1, "project", "develop_project", p2.to_text()) +
                         grant_sql(r1, "system", "manage_roles") + grant_sql(r2, "system", "manage_roles") +
                         grant_sql(r3, "project", "fly_project") + role_sql(unheld) +
                         grant_sql(unheld, "project", "swim_project") + grant_sql(unheld, "planet", "view_project") +
                         grant_sql(unheld, "project", "view_project") + member_sql(u1, r1) + member_sql(u1, r2) +
                         member_sql(u2, r3));
    SqlRbacSource source(registry(), co_await open_pool());
    auto g1 = co_await source.grants_for(UserId::parse(u1).value());
    auto g2 = co_await source.grants_for(UserId::parse(u2).value());
    auto g3 = co_await source.grants_for(UserId::parse(u3).value());
    if (!g1 || !g2 || !g3)
      throw std::runtime_error("load failed");
    EXPECT_EQ((*g1)->system.size(), 1u) << "held through two roles, listed once";
    EXPECT_TRUE(project_grants_satisfy(**g1, ProjectPermission::ViewProject, Entity<ProjectId>::of(p1)));
    EXPECT_FALSE(project_grants_satisfy(**g1, ProjectPermission::DevelopProject, Entity<ProjectId>::of(p1)));
    EXPECT_TRUE(project_grants_satisfy(**g1, ProjectPermission::DevelopProject, Entity<ProjectId>::of(p2)));
    EXPECT_TRUE((*g2)->empty());
    EXPECT_TRUE((*g3)->empty());
    auto nobody = co_await source.grants_for(UserId::new_id());
    EXPECT_TRUE(nobody && *nobody == *g3) << "users without memberships share the empty map";
    EXPECT_NE(*g2, *g3) << "a member of a role whose rows were all skipped has an entry of its own";

    Requester alice{UserId::parse(u1).value(), false};
    auto visible = co_await visible_project_ids(source, alice);
    EXPECT_TRUE(visible && !visible->all && visible->ids.size() == 2u);
    auto refused = co_await require(source, alice, req::ManageProject, project_scope(p1));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().message(),
                "Forbidden: requester does not satisfy qx_authz::rbac::layers::ManageProject "
                "on project:" +
                    p1.to_text());
    }
    co_return 0;
  });
  EXPECT_TRUE(log.contains("authz: unknown permission for entity type; skipping grant entity_type=project "
                           "permission=fly_project"));
  EXPECT_TRUE(log.contains("authz: unknown permission for entity type; skipping grant entity_type=project "
                           "permission=swim_project"));
  EXPECT_TRUE(log.contains("authz: unknown entity type; skipping grant entity_type=planet permission=view_project"));
  // Every role with rows counts, held or not, and so does every row.
  const std::string roles_and_rows = run_async([&]() -> asio::awaitable<std::string> {
    auto w = co_await writer();
    auto rows = co_await w->query("SELECT count(DISTINCT role_id) || ' roles / ' || count(*) FROM permissions");
    co_return rows ? std::string(rows->value(0, 0)) : std::string("?");
  });
  EXPECT_TRUE(log.contains("authz.rbac.role_grants: loaded " + roles_and_rows + " permissions")) << log.text();
}

// A load reads the rows newest first, and a role's rows usually come together; rows of roles written
// in turns must still each go to their own role, also around the rows of a role nobody holds.
TEST_F(Loading, RolesWhoseRowsAlternateKeepEachTheirOwnGrants) {
  const auto ua = new_id(), ub = new_id(), ra = new_id(), rb = new_id(), nobody = new_id();
  std::vector<ProjectId> projects;
  for (int i = 0; i < 9; ++i)
    projects.push_back(ProjectId::new_id());
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    std::string rows = user_sql(ua) + user_sql(ub) + role_sql(ra) + role_sql(rb) + role_sql(nobody);
    const std::string* roles[] = {&ra, &rb, &nobody};
    for (std::size_t i = 0; i < projects.size(); ++i)
      rows += grant_sql(*roles[i % 3], "project", "view_project", projects[i].to_text());
    co_await sql(*w, rows + member_sql(ua, ra) + member_sql(ub, rb));
    SqlRbacSource source(registry(), co_await open_pool());
    auto a = co_await source.grants_for(UserId::parse(ua).value());
    auto b = co_await source.grants_for(UserId::parse(ub).value());
    if (!a || !b)
      throw std::runtime_error("load failed");
    EXPECT_EQ((*a)->project.size(), 3u);
    EXPECT_EQ((*b)->project.size(), 3u);
    for (std::size_t i = 0; i < projects.size(); ++i) {
      const auto on = Entity<ProjectId>::of(projects[i]);
      EXPECT_EQ(project_grants_satisfy(**a, ProjectPermission::ViewProject, on), i % 3 == 0) << i;
      EXPECT_EQ(project_grants_satisfy(**b, ProjectPermission::ViewProject, on), i % 3 == 1) << i;
    }
    co_return 0;
  });
}

TEST_F(Loading, ARevokedGrantIsGoneForTheRequestAfterThePostCommitPurge) {
  const auto u = new_id(), r = new_id(), grant = new_id(), added = new_id();
  const auto p = ProjectId::new_id();
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, user_sql(u) + role_sql(r) + member_sql(u, r) +
                         grant_sql(r, "project", "manage_project", p.to_text(), grant));
    SqlRbacSource source(registry(), co_await open_pool());
    Requester user{UserId::parse(u).value(), false};
    auto scope = project_scope(p);
    std::vector<bool> seen;
    auto allowed = [&]() -> asio::awaitable<bool> {
      auto result = co_await require(source, user, req::ManageProject, scope);
      co_return result.has_value();
    };

    // A revoke in flight: the load sees only what is committed.
    co_await sql(*w, "BEGIN; DELETE FROM permissions WHERE id = '" + grant + "'");
    seen.push_back(co_await allowed()); // loaded while uncommitted: still granted
    co_await sql(*w, "COMMIT");
    seen.push_back(co_await allowed()); // committed, not yet purged: the cache answers
    source.purge();                     // the writer's post-commit action
    seen.push_back(co_await allowed()); // revoked

    // A grant in flight is never cached before its commit.
    co_await sql(*w, "BEGIN; " + grant_sql(r, "project", "view_project", p.to_text(), added) +
                         grant_sql(r, "project", "manage_project", std::nullopt));
    source.purge();
    seen.push_back(co_await allowed()); // loads without the uncommitted rows
    co_await sql(*w, "COMMIT");
    source.purge();
    seen.push_back(co_await allowed());
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false, false, true}));
    co_return 0;
  });
}

// The rows a project's creation writes: the project, its three roles each with its permission on it,
// and the creator as its administrator. `begin` leaves them uncommitted on the writer.
std::string creation_sql(const ProjectId& project, const std::string& creator) {
  const std::string p = project.to_text(), system(qx::schema::system_user_id);
  std::string out = fmt::format(
      "INSERT INTO projects VALUES ('{0}', 'p{0}', '', '/', now(), '{1}', now(), '{1}', NULL);", p, creator);
  const std::pair<std::string_view, std::string_view> seeds[] = {
      {"project_admin", "manage_project"}, {"project_dev", "develop_project"}, {"project_view", "view_project"}};
  std::string admin_role;
  for (const auto& [kind, permission] : seeds) {
    const std::string role = qx::objects::Id::new_id().to_text();
    if (admin_role.empty())
      admin_role = role;
    out += fmt::format("INSERT INTO roles VALUES ('{0}', 'r{0}', 'R', now(), '{1}', now(), '{1}', '{2}', '{3}', true);",
                       role, creator, kind, p);
    out += fmt::format("INSERT INTO permissions VALUES ('{}', '{}', '{}', 'project', '{}', '{}', now(), true);",
                       qx::objects::Id::new_id().to_text(), role, permission, p, creator);
  }
  out += fmt::format("INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);",
                     qx::objects::Id::new_id().to_text(), creator, admin_role, creator);
  return out;
}

// After a creation's purges the next check rebuilds the grants from those cached and the new
// project's rows: the same grants, role, row and user counts and warnings as a load of every row, and
// one load per purge. A creation rolled back, or still uncommitted, adds nothing; one committed after a
// rebuild read it is added by the rebuild after the purge that follows its commit.
TEST_F(Loading, ACreationIsAddedToTheCachedGrantsAsALoadOfEveryRowWouldGiveThem) {
  const auto creator = new_id(), other = new_id(), custom = new_id(), odd = new_id();
  const auto mine = ProjectId::new_id(), undone = ProjectId::new_id(), late = ProjectId::new_id();
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  auto count = [&](const std::string& event) { return count_lines(log, event); };
  auto load_lines = [&](std::size_t from) { return CatalogTest::load_lines(log, from); };
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    // The creator already holds a grant through a role of their own, one of whose rows no kind knows.
    co_await sql(*w, user_sql(creator) + user_sql(other) + role_sql(custom) + role_sql(odd) +
                         grant_sql(custom, "system", "create_projects") + grant_sql(odd, "project", "sing_project") +
                         member_sql(creator, custom) + member_sql(other, odd));
    auto pool = co_await open_pool();
    SqlRbacSource source(registry(), pool);
    const UserId creator_id = UserId::parse(creator).value();
    Requester requester{creator_id, false};
    auto allowed = [&](const ProjectId& on) -> asio::awaitable<bool> {
      auto r = co_await require(source, requester, req::ManageProject, project_scope(on));
      co_return r.has_value();
    };
    // What a fresh source loads from every row: grants of the creator, and the load's lines.
    auto fresh = [&]() -> asio::awaitable<std::pair<std::string, std::vector<std::string>>> {
      SqlRbacSource other_source(registry(), pool);
      const std::size_t from = log.lines().size();
      auto grants = co_await other_source.grants_for(creator_id);
      co_return std::pair{grants ? (*grants)->debug() : "error"s, load_lines(from)};
    };
    EXPECT_FALSE(co_await allowed(mine));

    // Committed between the two purges, as a creation does.
    source.purge_created(mine, creator_id);
    co_await sql(*w, creation_sql(mine, creator));
    source.purge_created(mine, creator_id);
    std::size_t misses = count("Cache miss");
    std::size_t from = log.lines().size();
    EXPECT_TRUE(co_await allowed(mine));
    EXPECT_EQ(count("Cache miss"), misses + 1);
    auto rebuilt_lines = load_lines(from);
    auto rebuilt = co_await source.grants_for(creator_id);
    auto [loaded, loaded_lines] = co_await fresh();
    EXPECT_EQ(rebuilt ? (*rebuilt)->debug() : "error"s, loaded);
    EXPECT_EQ(rebuilt_lines, loaded_lines) << log.text();
    EXPECT_TRUE(log.contains("permission=sing_project"));

    // Rolled back: its purge before the commit is the only one.
    co_await sql(*w, "BEGIN; " + creation_sql(undone, creator));
    source.purge_created(undone, creator_id);
    EXPECT_FALSE(co_await allowed(undone));
    co_await sql(*w, "ROLLBACK");
    EXPECT_FALSE(co_await allowed(undone));

    // Read by a rebuild while uncommitted, then committed and purged again.
    co_await sql(*w, "BEGIN; " + creation_sql(late, creator));
    source.purge_created(late, creator_id);
    EXPECT_FALSE(co_await allowed(late));
    co_await sql(*w, "COMMIT");
    source.purge_created(late, creator_id);
    // A purge again with the rows already read adds them once.
    EXPECT_TRUE(co_await allowed(late));
    source.purge_created(late, creator_id);
    from = log.lines().size();
    rebuilt = co_await source.grants_for(creator_id);
    rebuilt_lines = load_lines(from);
    auto [again, again_lines] = co_await fresh();
    EXPECT_EQ(rebuilt ? (*rebuilt)->debug() : "error"s, again);
    EXPECT_EQ(rebuilt_lines, again_lines);
    EXPECT_TRUE(co_await allowed(mine));
    co_return 0;
  });
}

// After a change of one user's memberships, or of the user, or the deletion of roles, the cached grants
// are rebuilt from those kept and the rows of the users concerned: every user's grants and the load's
// lines are what a load of every row gives, whether the change adds or removes a membership, deletes the
// user or roles held and not held, is rolled back or read before its commit.
TEST_F(Loading, AUsersChangeOrARolesDeletionIsRebuiltAsALoadOfEveryRowWouldGiveIt) {
  const auto member = new_id(), bystander = new_id(), custom = new_id(), odd = new_id(), extra = new_id(),
             undone = new_id(), doomed = new_id(), unheld = new_id();
  const auto project = ProjectId::new_id(), other_project = ProjectId::new_id();
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    // Both users hold a role with a grant; the member also one whose row no kind knows.
    co_await sql(*w, user_sql(member) + user_sql(bystander) + role_sql(custom) + role_sql(odd) + role_sql(extra) +
                         role_sql(undone) + grant_sql(custom, "system", "create_projects") +
                         grant_sql(odd, "project", "sing_project") +
                         grant_sql(extra, "project", "manage_project", project.to_text()) +
                         grant_sql(undone, "project", "view_project", other_project.to_text()) +
                         member_sql(member, custom) + member_sql(member, odd) + member_sql(bystander, custom) +
                         role_sql(doomed) + role_sql(unheld) +
                         grant_sql(doomed, "project", "view_project", other_project.to_text()) +
                         grant_sql(doomed, "project", "dance_project") + grant_sql(unheld, "planet", "view_project") +
                         member_sql(bystander, doomed));
    auto pool = co_await open_pool();
    SqlRbacSource source(registry(), pool);
    const UserId member_id = UserId::parse(member).value(), bystander_id = UserId::parse(bystander).value();
    auto manages = [&]() -> asio::awaitable<bool> {
      auto r = co_await require(source, Requester{member_id, false}, req::ManageProject, project_scope(project));
      co_return r.has_value();
    };
    auto views = [&]() -> asio::awaitable<bool> {
      auto r = co_await require(source, Requester{member_id, false}, req::ViewProject, project_scope(other_project));
      co_return r.has_value();
    };
    auto same_as_a_load = [&](std::string_view step) {
      return expect_same_as_a_load(source, pool, log, {member_id, bystander_id}, step);
    };
    EXPECT_FALSE(co_await manages());

    // A membership added, committed between the two purges as a service commits it.
    source.purge_user(member_id);
    co_await sql(*w, member_sql(member, extra));
    source.purge_user(member_id);
    co_await same_as_a_load("added");
    EXPECT_TRUE(co_await manages());

    // Rolled back: its purge before the commit is the only one.
    co_await sql(*w, "BEGIN; " + member_sql(member, undone));
    source.purge_user(member_id);
    EXPECT_FALSE(co_await views());
    co_await sql(*w, "ROLLBACK");
    EXPECT_FALSE(co_await views());

    // Removed, read uncommitted by a rebuild in between, then committed and purged again.
    co_await sql(*w, "BEGIN; DELETE FROM users_roles WHERE user_id = '" + member + "' AND role_id = '" + extra + "'");
    source.purge_user(member_id);
    EXPECT_TRUE(co_await manages());
    co_await sql(*w, "COMMIT");
    source.purge_user(member_id);
    co_await same_as_a_load("removed");
    EXPECT_FALSE(co_await manages());

    // Roles deleted with their rows and memberships, one held by the bystander and one by nobody: the
    // bystander's grants and the counts of roles and rows drop, and their rows' warnings go. A deletion
    // read before its commit changes nothing until its purge after the commit.
    const std::vector<RoleId> deleted = {RoleId::parse(doomed).value(), RoleId::parse(unheld).value()};
    auto bystander_views = [&]() -> asio::awaitable<bool> {
      auto r = co_await require(source, Requester{bystander_id, false}, req::ViewProject, project_scope(other_project));
      co_return r.has_value();
    };
    EXPECT_TRUE(co_await bystander_views());
    std::vector<std::string> doomed_roles = {doomed, unheld};
    const std::vector<PermissionRow> rows = co_await grant_rows_of(*w, std::move(doomed_roles));
    const std::string delete_roles = "DELETE FROM permissions WHERE role_id IN ('" + doomed + "', '" + unheld +
                                     "'); DELETE FROM users_roles WHERE role_id = '" + doomed +
                                     "'; DELETE FROM roles WHERE id IN ('" + doomed + "', '" + unheld + "')";
    co_await sql(*w, "BEGIN; " + delete_roles);
    source.purge_roles(deleted, {bystander_id}, rows);
    EXPECT_TRUE(co_await bystander_views());
    co_await sql(*w, "ROLLBACK");
    source.purge_roles(deleted, {bystander_id}, rows);
    co_await same_as_a_load("roles' deletion rolled back");
    co_await sql(*w, "BEGIN; " + delete_roles);
    source.purge_roles(deleted, {bystander_id}, rows);
    EXPECT_TRUE(co_await bystander_views());
    co_await sql(*w, "COMMIT");
    source.purge_roles(deleted, {bystander_id}, rows);
    co_await same_as_a_load("roles deleted");
    EXPECT_FALSE(co_await bystander_views());

    // The user deleted with their memberships: no entry is left, and the counts of users drop.
    source.purge_user(member_id);
    co_await sql(*w, "DELETE FROM users_roles WHERE user_id = '" + member + "'; DELETE FROM users WHERE id = '" +
                         member + "'");
    source.purge_user(member_id);
    co_await same_as_a_load("deleted");
    co_return 0;
  });
  EXPECT_TRUE(log.contains("permission=sing_project"));
  EXPECT_TRUE(log.contains("permission=dance_project"));
}

// A role's deletion takes what the role granted out of its members' grants, the rest in its order, as a
// load of every row gives them: also when another role of a member grants the same on the same entity
// (read again), another permission there (kept in place), the same on every entity, or the same system
// grant on another entity; a member left without a role that has rows has no entry, and one left with
// rows no kind knows an empty one.
TEST_F(Loading, ARolesDeletionTakesWhatItGrantedOutOfItsMembersGrants) {
  const auto holder = new_id(), partner = new_id(), lone = new_id(), odd_one = new_id();
  const auto keeper = new_id(), twin = new_id(), wide = new_id(), odd = new_id(), steward = new_id();
  std::vector<std::string> roles;
  std::vector<ProjectId> projects;
  for (int i = 0; i < 6; ++i) {
    roles.push_back(new_id());
    projects.push_back(ProjectId::new_id());
  }
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    // The holder holds a role per project, each managing it, and four roles beside: the keeper views
    // project 1, the twin manages project 2, the wide one develops every project, the steward manages
    // roles (stored on project 0: a system grant keeps no entity).
    std::string rows = user_sql(holder) + user_sql(partner) + user_sql(lone) + user_sql(odd_one) + role_sql(keeper) +
                       role_sql(twin) + role_sql(wide) + role_sql(odd) + role_sql(steward) +
                       grant_sql(keeper, "project", "view_project", projects[1].to_text()) +
                       grant_sql(twin, "project", "manage_project", projects[2].to_text()) +
                       grant_sql(wide, "project", "develop_project") + grant_sql(odd, "project", "hum_project") +
                       grant_sql(steward, "system", "manage_roles", projects[0].to_text());
    for (std::size_t i = 0; i < roles.size(); ++i)
      rows += role_sql(roles[i]) + grant_sql(roles[i], "project", "manage_project", projects[i].to_text()) +
              member_sql(holder, roles[i]);
    rows += grant_sql(roles[3], "project", "develop_project") +
            grant_sql(roles[4], "system", "manage_roles", projects[4].to_text()) +
            grant_sql(roles[4], "project", "dance_project");
    co_await sql(*w, rows + member_sql(holder, keeper) + member_sql(holder, twin) + member_sql(holder, wide) +
                         member_sql(holder, steward) + member_sql(partner, roles[0]) + member_sql(partner, keeper) +
                         member_sql(lone, roles[5]) + member_sql(odd_one, roles[3]) + member_sql(odd_one, odd));
    auto pool = co_await open_pool();
    SqlRbacSource source(registry(), pool);
    const std::vector<UserId> users = {UserId::parse(holder).value(), UserId::parse(partner).value(),
                                       UserId::parse(lone).value(), UserId::parse(odd_one).value()};
    co_await expect_same_as_a_load(source, pool, log, users, "first load");
    auto manages = [&](std::size_t user, std::size_t project) -> asio::awaitable<bool> {
      auto r =
          co_await require(source, Requester{users[user], false}, req::ManageProject, project_scope(projects[project]));
      co_return r.has_value();
    };
    // Each role deleted as a service deletes it, with its members and rows read first, committed between
    // the two purges; then whether a user still manages a project.
    struct Step {
      std::size_t role;
      std::string what;
      std::size_t user, project;
      bool manages;
    };
    const std::vector<Step> steps = {
        {0, "held by two", 1, 0, false},
        {1, "another permission on the entity held", 0, 1, false},
        {2, "the same grant held through another role", 0, 2, true},
        {3, "a grant on every entity held through another role, a member left with rows no kind knows", 3, 3, false},
        {5, "the member's only role", 2, 5, false},
        {4, "a system grant held through another role, on another entity", 0, 4, false},
    };
    EXPECT_TRUE(co_await manages(1, 0));
    for (const Step& step : steps) {
      std::vector<std::string> of = {roles[step.role]};
      const std::vector<PermissionRow> grants = co_await grant_rows_of(*w, std::move(of));
      const std::vector<RoleId> ids = {RoleId::parse(roles[step.role]).value()};
      auto held_by = co_await w->query("SELECT user_id FROM users_roles WHERE role_id = '" + roles[step.role] + "'");
      if (!held_by)
        throw std::runtime_error(held_by.error().text);
      std::vector<UserId> members;
      for (int i = 0; i < held_by->rows(); ++i)
        members.push_back(UserId::parse(held_by->value(i, 0)).value());
      source.purge_roles(ids, members, grants);
      co_await sql(*w, "DELETE FROM permissions WHERE role_id = '" + roles[step.role] +
                           "'; DELETE FROM users_roles WHERE role_id = '" + roles[step.role] +
                           "'; DELETE FROM roles WHERE id = '" + roles[step.role] + "'");
      source.purge_roles(ids, members, grants);
      co_await expect_same_as_a_load(source, pool, log, users, step.what);
      EXPECT_EQ(co_await manages(step.user, step.project), step.manages) << step.what;
    }
    co_return 0;
  });
}

// After a permission row of a role is added or deleted, the cached grants are rebuilt from those kept,
// the role's rows and its members' rows: every user's grants and the load's lines (the counts of roles
// and rows, and the warnings of rows no kind knows, in the order of a load) are what a load of every
// row gives, whether the row is the role's first or last, no kind knows it, or its change is rolled
// back or read before its commit.
TEST_F(Loading, APermissionsChangeIsRebuiltAsALoadOfEveryRowWouldGiveIt) {
  const auto member = new_id(), partner = new_id(), bystander = new_id(), shared = new_id(), near = new_id(),
             empty = new_id();
  const auto project = ProjectId::new_id();
  // Rows no kind knows, of two roles in turns: where a deleted one stood decides the order of the others'
  // warnings.
  const auto hum = new_id(), sing = new_id(), dance = new_id(), whistle = new_id();
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, user_sql(member) + user_sql(partner) + user_sql(bystander) + role_sql(shared) + role_sql(near) +
                         role_sql(empty) + grant_sql(shared, "system", "create_projects") +
                         grant_sql(shared, "project", "hum_project", std::nullopt, hum) +
                         grant_sql(near, "project", "sing_project", std::nullopt, sing) +
                         grant_sql(shared, "project", "dance_project", std::nullopt, dance) +
                         grant_sql(near, "project", "whistle_project", std::nullopt, whistle) +
                         grant_sql(near, "project", "view_project", project.to_text()) + member_sql(member, shared) +
                         member_sql(partner, shared) + member_sql(bystander, near) + member_sql(bystander, empty));
    auto pool = co_await open_pool();
    SqlRbacSource source(registry(), pool);
    const std::vector<UserId> users = {UserId::parse(member).value(), UserId::parse(partner).value(),
                                       UserId::parse(bystander).value()};
    const RoleId shared_id = RoleId::parse(shared).value(), empty_id = RoleId::parse(empty).value();
    auto manages = [&](std::size_t user) -> asio::awaitable<bool> {
      auto r = co_await require(source, Requester{users[user], false}, req::ManageProject, project_scope(project));
      co_return r.has_value();
    };
    auto same_as_a_load = [&](std::string_view step) { return expect_same_as_a_load(source, pool, log, users, step); };
    // A change of the role's rows committed between the two purges, as a service commits it.
    auto committed = [&](const RoleId& role, std::string statements, std::string_view step) -> asio::awaitable<void> {
      source.purge_role_rows(role);
      co_await sql(*w, std::move(statements));
      source.purge_role_rows(role);
      co_await same_as_a_load(step);
    };
    // A permission row as its deletion gives it to the purges.
    auto row_of = [&](std::string role, std::string id) -> asio::awaitable<PermissionRow> {
      std::vector<std::string> of = {std::move(role)};
      for (PermissionRow& row : co_await grant_rows_of(*w, std::move(of)))
        if (row.id.to_text() == id)
          co_return row;
      throw std::runtime_error("no permission " + id);
    };
    EXPECT_FALSE(co_await manages(0));

    // A row added to a role two users hold.
    const std::string added = new_id();
    co_await committed(shared_id, grant_sql(shared, "project", "manage_project", project.to_text(), added), "added");
    EXPECT_TRUE(co_await manages(0));
    EXPECT_TRUE(co_await manages(1));
    EXPECT_FALSE(co_await manages(2));

    // Rolled back: its purge before the commit is the only one.
    co_await sql(*w, "BEGIN; " + grant_sql(empty, "project", "manage_project", project.to_text()));
    source.purge_role_rows(empty_id);
    EXPECT_FALSE(co_await manages(2));
    co_await sql(*w, "ROLLBACK");
    EXPECT_FALSE(co_await manages(2));

    // A row no kind knows deleted between two of another role's, read uncommitted by a rebuild in
    // between, then committed and purged again.
    const PermissionRow danced = co_await row_of(shared, dance);
    co_await sql(*w, "BEGIN; DELETE FROM permissions WHERE id = '" + dance + "'");
    source.purge_role_rows(shared_id, danced);
    EXPECT_TRUE(co_await manages(0));
    co_await sql(*w, "COMMIT");
    source.purge_role_rows(shared_id, danced);
    co_await same_as_a_load("unknown row deleted");

    // The first row of a role held but without rows, which no kind knows, and then a known one: the role
    // comes to count, and its warning is the newest.
    co_await committed(empty_id, grant_sql(empty, "project", "juggle_project"), "first row");
    const std::string managed = new_id();
    co_await committed(empty_id, grant_sql(empty, "project", "manage_project", project.to_text(), managed),
                       "known row");
    EXPECT_TRUE(co_await manages(2));

    // A deleted row whose grant the member holds through another role too, read uncommitted first and
    // rolled back, then deleted again and committed: the member keeps it.
    co_await committed(RoleId::parse(near).value(), grant_sql(near, "project", "manage_project", project.to_text()),
                       "the same grant on another role");
    const PermissionRow dropped = co_await row_of(empty, managed);
    co_await sql(*w, "BEGIN; DELETE FROM permissions WHERE id = '" + managed + "'");
    source.purge_role_rows(empty_id, dropped);
    EXPECT_TRUE(co_await manages(2));
    co_await sql(*w, "ROLLBACK");
    EXPECT_TRUE(co_await manages(2));
    source.purge_role_rows(empty_id, dropped);
    co_await sql(*w, "DELETE FROM permissions WHERE id = '" + managed + "'");
    source.purge_role_rows(empty_id, dropped);
    co_await same_as_a_load("deleted, held through another role");
    EXPECT_TRUE(co_await manages(2));

    // Purged twice before a request, the role's rows are read once; then its grant and its other rows
    // deleted: the members keep only what their roles still hold, and the role counts no more.
    const PermissionRow granted = co_await row_of(shared, added);
    source.purge_role_rows(shared_id, granted);
    co_await sql(*w, "DELETE FROM permissions WHERE id = '" + added + "'");
    source.purge_role_rows(shared_id, granted);
    source.purge_role_rows(shared_id, granted);
    co_await same_as_a_load("grant deleted");
    EXPECT_FALSE(co_await manages(0));
    co_await committed(shared_id, "DELETE FROM permissions WHERE role_id = '" + shared + "'", "last rows deleted");
    co_return 0;
  });
  EXPECT_TRUE(log.contains("permission=juggle_project"));
}

// Random sequences of the changes the services make to what grants are built from, each purged as its
// service purges it (before and after its commit, a rebuild reading in between now and then): after
// each, every user's grants and the load's lines are what a load of every row gives.
TEST_F(Loading, RandomChangesOfGrantsAreRebuiltAsALoadOfEveryRowWouldGiveThem) {
  constexpr unsigned seed = 114;
  constexpr int steps = 300;
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  run_async([&]() -> asio::awaitable<int> {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };
    auto w = co_await writer();
    auto pool = co_await open_pool();
    SqlRbacSource source(registry(), pool);

    // What the catalog holds of the test's own, as the steps changed it.
    std::vector<std::string> users, creators, roles, projects;
    std::vector<std::string> gone_users; // deleted: they keep no entry
    std::set<std::pair<std::string, std::string>> members;
    std::vector<std::pair<std::string, std::string>> rows; // permission id, role
    for (int i = 0; i < 6; ++i) {
      users.push_back(new_id());
      roles.push_back(new_id());
      co_await sql(*w, user_sql(users.back()) + role_sql(roles.back()));
    }
    auto all_users = [&] {
      std::vector<UserId> out;
      for (const auto* list : {&users, &creators, &gone_users})
        for (const std::string& u : *list)
          out.push_back(UserId::parse(u).value());
      return out;
    };
    auto take = [](std::vector<std::string>& list, std::size_t at) {
      std::string out = list[at];
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      return out;
    };
    auto row_texts = [&](const std::string& role) {
      std::vector<std::string> of = {role};
      return grant_rows_of(*w, std::move(of));
    };
    auto members_of = [&](const std::string& role) {
      std::vector<UserId> out;
      for (const auto& [u, r] : members)
        if (r == role)
          out.push_back(UserId::parse(u).value());
      return out;
    };
    // A row the kinds know, or now and then one they do not: its type, permission and entity.
    struct Permission {
      std::string type, name;
      std::optional<std::string> on;
    };
    auto permission = [&]() -> Permission {
      const int kind = static_cast<int>(pick(10));
      if (kind == 0)
        return {"project", "hum_project", std::nullopt};
      if (kind == 1)
        return {"planet", "view_project", std::nullopt};
      if (kind < 4)
        return {"system", kind == 2 ? "manage_roles" : "create_projects", std::nullopt};
      const char* levels[] = {"view_project", "develop_project", "manage_project"};
      std::optional<std::string> on;
      if (!projects.empty() && !chance(20))
        on = projects[pick(projects.size())];
      return {"project", levels[pick(3)], on};
    };
    // A role holds a permission on an entity once.
    auto held = [&](const std::string& role, const Permission& p) -> asio::awaitable<bool> {
      auto n = co_await w->query(
          fmt::format("SELECT count(*) FROM permissions WHERE role_id = '{}' AND entity_type = '{}' AND "
                      "permission_type = '{}' AND entity_id = '{}'",
                      role, p.type, p.name, p.on.value_or(std::string(qx::schema::all_entities_id))));
      co_return n.value().value(0, 0) != "0"s;
    };

    // A change as a service commits it: purged before and after its commit, read in between now and then.
    auto committed = [&](std::string statements, std::function<void()> purge) -> asio::awaitable<void> {
      purge();
      co_await sql(*w, "BEGIN; " + statements);
      if (chance(25))
        co_await grants_of(source, all_users());
      co_await sql(*w, "COMMIT");
      purge();
    };

    for (int step = 0; step < steps; ++step) {
      // Memberships and rows change most, as they do in a catalog, so that roles come to have several
      // members and members several roles.
      enum Op { Project, AddUser, DeleteUser, AddMember, RemoveMember, AddRole, DeleteRole, AddRow, DeleteRow };
      static constexpr double weights[] = {6, 8, 4, 24, 10, 5, 8, 24, 11};
      const int op = std::discrete_distribution<int>(std::begin(weights), std::end(weights))(rng);
      std::string what;
      if (op == Project && !users.empty()) {
        // A project created by one of the users, with its three roles and the creator as its administrator.
        const std::string creator = users[pick(users.size())];
        const ProjectId project = ProjectId::new_id();
        what = "project created by " + creator;
        co_await committed(creation_sql(project, creator),
                           [&] { source.purge_created(project, UserId::parse(creator).value()); });
        projects.push_back(project.to_text());
        auto made = co_await w->query("SELECT r.id, u.id FROM roles r LEFT JOIN users_roles u ON u.role_id = r.id "
                                      "WHERE r.project_id = '" +
                                      project.to_text() + "'");
        for (int i = 0; i < made.value().rows(); ++i) {
          roles.emplace_back(made->value(i, 0));
          if (!made->is_null(i, 1))
            members.emplace(creator, std::string(made->value(i, 0)));
          for (const PermissionRow& row : co_await row_texts(std::string(made->value(i, 0))))
            rows.emplace_back(row.id.to_text(), row.role_id.to_text());
        }
        if (std::find(creators.begin(), creators.end(), creator) == creators.end()) {
          creators.push_back(creator);
          std::erase(users, creator);
        }
      } else if (op == AddUser) {
        const std::string user = new_id();
        what = "user created";
        co_await committed(user_sql(user), [&] { source.purge_user(UserId::parse(user).value()); });
        users.push_back(user);
      } else if (op == DeleteUser && !users.empty()) {
        // Only users who created nothing: a creator's id stays on the rows it made.
        const std::string user = take(users, pick(users.size()));
        what = "user deleted";
        co_await committed("DELETE FROM users_roles WHERE user_id = '" + user + "'; DELETE FROM users WHERE id = '" +
                               user + "'",
                           [&] { source.purge_user(UserId::parse(user).value()); });
        std::erase_if(members, [&](const auto& m) { return m.first == user; });
        gone_users.push_back(user);
      } else if (op == AddMember && !roles.empty()) {
        std::vector<std::string> holders = users;
        holders.insert(holders.end(), creators.begin(), creators.end());
        const std::string user = holders[pick(holders.size())], role = roles[pick(roles.size())];
        if (members.contains({user, role}))
          continue;
        what = "membership added";
        co_await committed(member_sql(user, role), [&] { source.purge_user(UserId::parse(user).value()); });
        members.emplace(user, role);
      } else if (op == RemoveMember && !members.empty()) {
        auto it = members.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(members.size())));
        const auto [user, role] = *it;
        what = "membership removed";
        co_await committed("DELETE FROM users_roles WHERE user_id = '" + user + "' AND role_id = '" + role + "'",
                           [&] { source.purge_user(UserId::parse(user).value()); });
        members.erase({user, role});
      } else if (op == AddRole) {
        // A role alone grants nothing: its creation purges nothing.
        roles.push_back(new_id());
        co_await sql(*w, role_sql(roles.back()));
        continue;
      } else if (op == DeleteRole && !roles.empty()) {
        // A role deleted with its rows and memberships, which the purges are given as they were.
        const std::string role = take(roles, pick(roles.size()));
        const std::vector<RoleId> ids = {RoleId::parse(role).value()};
        const std::vector<UserId> holders = members_of(role);
        const std::vector<PermissionRow> grants = co_await row_texts(role);
        what = "role deleted";
        co_await committed("DELETE FROM permissions WHERE role_id = '" + role +
                               "'; DELETE FROM users_roles WHERE role_id = '" + role +
                               "'; DELETE FROM roles WHERE id = '" + role + "'",
                           [&] { source.purge_roles(ids, holders, grants); });
        std::erase_if(members, [&](const auto& m) { return m.second == role; });
        std::erase_if(rows, [&](const auto& r) { return r.second == role; });
      } else if (op == AddRow && !roles.empty()) {
        const std::string role = roles[pick(roles.size())], id = new_id();
        const Permission p = permission();
        if (co_await held(role, p))
          continue;
        what = "permission added";
        co_await committed(grant_sql(role, p.type, p.name, p.on, id),
                           [&] { source.purge_role_rows(RoleId::parse(role).value()); });
        rows.emplace_back(id, role);
      } else if (op == DeleteRow && !rows.empty()) {
        const auto at = pick(rows.size());
        const auto [id, role] = rows[at];
        std::optional<PermissionRow> deleted;
        for (PermissionRow& row : co_await row_texts(role))
          if (row.id.to_text() == id)
            deleted = row;
        what = "permission deleted";
        co_await committed("DELETE FROM permissions WHERE id = '" + id + "'",
                           [&] { source.purge_role_rows(RoleId::parse(role).value(), deleted); });
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        continue;
      }
      co_await expect_same_as_a_load(source, pool, log, all_users(),
                                     fmt::format("step {} of seed {}: {}", step, seed, what));
      if (::testing::Test::HasFailure())
        break;
    }
    co_return 0;
  });
}

// A change of grants purges the whole cache, also the map a creation's purge kept: a membership revoked
// after a creation is gone for the next check, and so is one revoked while the rebuild after a
// creation waited for its connection (that rebuild's map, read from the kept one, is not stored). A
// membership given back while the rebuild after the member's own change waits is found by that rebuild
// and by the one after it, which a purge during the first made due.
TEST_F(Loading, ARevokeAfterOrDuringACreationsRebuildIsNeverMissed) {
  const auto creator = new_id(), member = new_id(), role = new_id(), membership = new_id();
  const auto shared = ProjectId::new_id(), first = ProjectId::new_id(), second = ProjectId::new_id();
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, user_sql(creator) + user_sql(member) + role_sql(role) +
                         grant_sql(role, "project", "view_project", shared.to_text()) +
                         fmt::format("INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);",
                                     membership, member, role, qx::schema::system_user_id));
    // The loads' pool of one connection, which the test can hold.
    ServingPoolSettings settings = catalog_.serving(1);
    auto requests = co_await open_serving_pool(settings);
    if (!requests)
      throw std::runtime_error(requests.error().message());
    auto loads = co_await qx::queries::open_grant_loads(settings, **requests);
    if (!loads)
      throw std::runtime_error(loads.error().text);
    auto source = std::make_shared<SqlRbacSource>(registry(), *loads);
    const UserId creator_id = UserId::parse(creator).value();
    Requester viewer{UserId::parse(member).value(), false};
    auto sees = [&]() -> asio::awaitable<bool> {
      auto r = co_await require(*source, viewer, req::ViewProject, project_scope(shared));
      co_return r.has_value();
    };
    EXPECT_TRUE(co_await sees());
    // What a check sees whose rebuild waits for the loads' one connection, held as a request holds it (in
    // a transaction) until `meanwhile`, which runs once the check has waited a while, is done.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    auto seen_while_held = [&](std::function<asio::awaitable<void>()> meanwhile) -> asio::awaitable<bool> {
      auto held = co_await begin_read(**loads);
      if (!held)
        throw std::runtime_error(held.error().text);
      auto ex = co_await asio::this_coro::executor;
      auto done = std::make_shared<Done>(ex, 1);
      asio::co_spawn(
          ex,
          [&, done]() -> asio::awaitable<void> {
            const bool r = co_await sees();
            done->try_send(boost::system::error_code{}, r);
          },
          asio::detached);
      asio::steady_timer wait(ex, 200ms);
      co_await wait.async_wait(asio::use_awaitable);
      co_await meanwhile();
      if (!co_await held->commit())
        throw std::runtime_error("the held transaction did not end");
      boost::system::error_code ec;
      co_return co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    };

    // Revoked after a creation: the revoke's purge drops the kept map.
    co_await sql(*w, creation_sql(first, creator));
    source->purge_created(first, creator_id);
    co_await sql(*w, "DELETE FROM users_roles WHERE id = '" + membership + "'");
    source->purge();
    EXPECT_FALSE(co_await sees());
    co_await sql(*w, fmt::format("INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);", membership,
                                 member, role, qx::schema::system_user_id));
    source->purge();
    EXPECT_TRUE(co_await sees());

    // Revoked while the rebuild after a creation waits for its connection.
    co_await sql(*w, creation_sql(second, creator));
    source->purge_created(second, creator_id);
    std::function<asio::awaitable<void>()> revoke = [&]() -> asio::awaitable<void> {
      co_await sql(*w, "DELETE FROM users_roles WHERE id = '" + membership + "'");
      source->purge();
    };
    co_await seen_while_held(std::move(revoke));
    EXPECT_FALSE(co_await sees()) << "the rebuild that the revoke overtook was not kept";
    auto creator_grants = co_await source->grants_for(creator_id);
    EXPECT_TRUE(creator_grants && project_grants_satisfy(**creator_grants, ProjectPermission::ManageProject,
                                                         Entity<ProjectId>::of(second)));

    // Given back while the rebuild after that change of the member waits for its connection: committed
    // and purged again before the rebuild reads, so the rebuild sees it but is not kept (a purge came
    // while it ran), and the request after it rebuilds from it and reads the member again.
    const UserId member_id = viewer.user_id;
    co_await sql(*w, fmt::format("BEGIN; INSERT INTO users_roles VALUES ('{}', '{}', '{}', now(), '{}', false);",
                                 membership, member, role, qx::schema::system_user_id));
    source->purge_user(member_id);
    std::function<asio::awaitable<void>()> commit = [&]() -> asio::awaitable<void> {
      co_await sql(*w, "COMMIT");
      source->purge_user(member_id);
    };
    const bool seen = co_await seen_while_held(std::move(commit));
    EXPECT_TRUE(seen) << "the rebuild read the membership committed before it";
    EXPECT_TRUE(co_await sees());
    co_return 0;
  });
}

TEST_F(Loading, ARefillNeverWaitsForAConnectionHeldByARequest) {
  const auto u = new_id(), r = new_id();
  const auto p = ProjectId::new_id();
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w,
                 user_sql(u) + role_sql(r) + member_sql(u, r) + grant_sql(r, "project", "view_project", p.to_text()));
    // Requests' read pool of one connection, with a short wait for it.
    ServingPoolSettings settings = catalog_.serving(1);
    settings.pool.acquire_timeout = 1s;
    auto requests = co_await open_serving_pool(settings);
    if (!requests)
      throw std::runtime_error(requests.error().message());
    auto loads = co_await qx::queries::open_grant_loads(settings, **requests);
    if (!loads)
      throw std::runtime_error(loads.error().text);
    SqlRbacSource source(registry(), *loads);

    // A request holds the only read connection in its transaction and asks for grants after a purge.
    auto held = co_await begin_read(**requests);
    EXPECT_TRUE(held.has_value());
    source.purge();
    Requester user{UserId::parse(u).value(), false};
    auto scope = project_scope(p);
    auto allowed = co_await require(source, user, req::ViewProject, scope);
    EXPECT_TRUE(allowed.has_value()) << allowed.error().code() << " " << allowed.error().message();

    // The loads still see only committed rows: a revoke in flight leaves the grant.
    co_await sql(*w, "BEGIN; DELETE FROM permissions WHERE role_id = '" + r + "'");
    source.purge();
    auto in_flight = co_await require(source, user, req::ViewProject, scope);
    EXPECT_TRUE(in_flight.has_value());
    co_await sql(*w, "COMMIT");
    source.purge();
    auto revoked = co_await require(source, user, req::ViewProject, scope);
    EXPECT_FALSE(revoked.has_value());
    co_return 0;
  });
}

TEST_F(Loading, ConcurrentRequestsAfterAPurgeShareOneLoad) {
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  std::atomic<int> allowed = 0;
  run_async(
      [&]() -> asio::awaitable<int> {
        auto source = std::make_shared<SqlRbacSource>(registry(), co_await open_pool());
        auto ex = co_await asio::this_coro::executor;
        // Buffered and thread-safe: the last request may finish before the wait below begins.
        using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        auto done = std::make_shared<Done>(ex, 1);
        auto left = std::make_shared<std::atomic<int>>(32);
        for (int i = 0; i < 32; ++i)
          asio::co_spawn(
              qx::common::fresh_strand(ex),
              [&, source, done, left]() -> asio::awaitable<void> {
                Requester requester{admin, false};
                auto scope = project_scope(ProjectId::new_id());
                auto r = co_await require(*source, requester, req::ViewProject, scope);
                allowed += r.has_value();
                if (--*left == 0)
                  done->try_send(boost::system::error_code{});
              },
              asio::detached);
        boost::system::error_code ec;
        co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        co_return 0;
      },
      4);
  EXPECT_EQ(allowed, 32);
  auto text = log.text();
  std::size_t misses = 0;
  for (auto at = text.find("Cache miss"); at != std::string::npos; at = text.find("Cache miss", at + 1))
    ++misses;
  EXPECT_EQ(misses, 1u);
}

TEST_F(Loading, AFailedLoadIsPassedOnAndNothingIsCached) {
  run_async([&]() -> asio::awaitable<int> {
    // A schema without the catalog's tables.
    auto pool = co_await open_serving_pool(serving("public"));
    if (!pool)
      throw std::runtime_error(pool.error().message());
    SqlRbacSource source(registry(), *pool);
    Requester user{UserId::new_id(), false};
    auto scope = project_scope(ProjectId::new_id());
    auto first = co_await require(source, user, req::ViewProject, scope);
    auto second = co_await source.grants_for(user.user_id);
    EXPECT_FALSE(first.has_value());
    if (!first) {
      EXPECT_EQ(first.error().code(), "SqlError::5000"s) << first.error().message();
      EXPECT_NE(first.error().message().find("Permission"), std::string::npos);
    }
    EXPECT_FALSE(second.has_value()) << "the failure was not cached as an empty answer";
    // Internal callers never touch the catalog.
    Requester worker{UserId::new_id(), true};
    auto internal = co_await require(source, worker, req::ManageRoles, system_scope());
    EXPECT_TRUE(internal.has_value());
    co_return 0;
  });
}

// The expiry of a session is its token's, which the token's decoding judges with its leeway: a session
// past it is still found.
TEST_F(Loading, SessionsAreFoundOnlyWhileActiveAndOfAnEnabledUser) {
  const auto u = new_id(), off = new_id();
  const auto active = AccessTokenId::new_id(), ended = AccessTokenId::new_id(), expired = AccessTokenId::new_id(),
             disabled = AccessTokenId::new_id(), later = AccessTokenId::new_id(), unknown = AccessTokenId::new_id();
  auto session_sql = [](const AccessTokenId& id, const std::string& user, std::string_view expires,
                        std::string_view status) {
    return fmt::format("INSERT INTO sessions VALUES ('{}', '{}', '{}', now(), {}, now(), '{}');", id.to_text(),
                       new_id(), user, expires, status);
  };
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, user_sql(u) + user_sql(off, false) + session_sql(active, u, "now() + interval '1 hour'", "a") +
                         session_sql(ended, u, "now() + interval '1 hour'", "i_l") +
                         session_sql(expired, u, "now() - interval '1 second'", "a") +
                         session_sql(disabled, off, "now() + interval '1 hour'", "a"));
    SqlSessionProvider sessions(co_await open_pool());
    auto found = co_await sessions.session(active);
    auto again = co_await sessions.session(active);
    if (!found || !again)
      throw std::runtime_error("the active session was not found");
    EXPECT_EQ(*found, *again) << "one load, one shared session";
    EXPECT_EQ((*found)->user_name, "u" + u);
    EXPECT_EQ((*found)->status, SessionStatus::Active);
    auto past_expiry = co_await sessions.session(expired);
    EXPECT_TRUE(past_expiry.has_value());
    for (const auto& id : {ended, disabled, unknown}) {
      auto r = co_await sessions.session(id);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().message(), "Session not found: " + id.to_text());
        EXPECT_EQ(r.error().code(), "SessionError::4000"s);
        EXPECT_EQ(r.error().api_error(), qx::ApiError::NotAuthorized);
      }
    }

    // A login and a logout, each committed and then purged.
    co_await sql(*w, session_sql(later, u, "now() + interval '1 hour'", "a"));
    auto before_purge = co_await sessions.session(later);
    EXPECT_FALSE(before_purge.has_value());
    sessions.purge();
    auto after_login = co_await sessions.session(later);
    EXPECT_TRUE(after_login.has_value());

    co_await sql(*w, "UPDATE sessions SET status = 'i_l', status_change_on = now() WHERE access_token_id = '" +
                         active.to_text() + "'");
    sessions.purge();
    auto after_logout = co_await sessions.session(active);
    EXPECT_FALSE(after_logout.has_value());
    co_return 0;
  });
  auto text = log.text();
  std::size_t misses = 0;
  for (auto at = text.find("Cache miss"); at != std::string::npos; at = text.find("Cache miss", at + 1))
    ++misses;
  EXPECT_EQ(misses, 3u) << "one load per purge";
}

TEST_F(Loading, SimpleModeOnTheCatalog) {
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await open_pool();
    auto core = RbacRegistry::with_core_kinds();
    auto with_ai = RbacRegistry::with_core_kinds();
    if (!register_ai_kind(with_ai))
      throw std::runtime_error("ai kind");
    auto tx = (co_await begin_read(*pool)).value();
    auto seeded = co_await simple_mode_reasons(tx.connection(), core);
    auto missing_ai = co_await simple_mode_reasons(tx.connection(), with_ai);
    if (!seeded || !missing_ai)
      throw std::runtime_error("reading the catalog failed");
    // Custom roles made by other tests of the suite are reasons of their own; only the seeded roles count here.
    auto about_seeded = [](const std::vector<std::string>& reasons) {
      std::vector<std::string> out;
      for (const auto& r : reasons)
        if (r.find("custom role") == std::string::npos)
          out.push_back(r);
      return out;
    };
    EXPECT_EQ(about_seeded(*seeded), std::vector<std::string>{});
    EXPECT_EQ(about_seeded(*missing_ai),
              std::vector<std::string>{"the 'sys_admin' role is missing its default permission (ai, manage_ai); role "
                                       "'sys_admin' no longer matches its fixed composition"});
    co_return 0;
  });
}

// Per-project roles of every shape, in a transaction rolled back at the end: those that hold just their
// own permission on one project give no reason, every other gives its own.
TEST_F(Loading, SimpleModeOnPerProjectRolesOfEveryShape) {
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, "BEGIN;");
    const std::string project = new_id(), other = new_id();
    struct Case {
      std::string_view kind;
      // (entity type, permission, entity: none for every entity)
      std::vector<std::tuple<std::string_view, std::string_view, std::optional<std::string>>> rows;
      long reasons; // naming the role
    };
    const Case cases[] = {
        {"project_view", {{"project", "view_project", project}}, 0},
        {"project_dev", {{"project", "develop_project", project}}, 0},
        {"project_admin", {{"project", "manage_project", project}}, 0},
        {"project_view", {{"ai", "view_project", project}}, 0}, // counted as its project permission
        {"project_view", {}, 1},
        {"project_view", {{"project", "view_project", project}, {"project", "view_project", other}}, 1},
        {"project_admin", {{"project", "view_project", project}}, 2},
        {"project_dev", {{"project", "develop_project", std::nullopt}}, 2},
        {"project_view", {{"system", "view_project", project}}, 2},
        {"project_view", {{"project", "view_project", "zzzzzzzzzzzzzzzzzzzzzzzzzz"}}, 1}, // without its row
        {"custom", {{"project", "view_project", project}}, 1},
        {"default", {{"project", "view_project", project}}, 1},
    };
    std::vector<std::string> roles;
    for (const auto& c : cases) {
      const auto role = roles.emplace_back(new_id());
      std::string script = role_sql(role, c.kind);
      for (const auto& [type, permission, entity] : c.rows)
        script += grant_sql(role, type, permission, entity);
      co_await sql(*w, script);
    }
    const auto registry = RbacRegistry::with_core_kinds();
    // A row in a form no reader decodes ends the check as it ends a load of the grants.
    auto undecodable = co_await simple_mode_reasons(*w, registry);
    EXPECT_FALSE(undecodable.has_value());
    co_await sql(*w, "DELETE FROM permissions WHERE entity_id = 'zzzzzzzzzzzzzzzzzzzzzzzzzz';");

    auto judged = co_await simple_mode_reasons(*w, registry);
    co_await sql(*w, "ROLLBACK;");
    if (!judged)
      throw std::runtime_error("reading the catalog failed");
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const auto named = std::count_if(judged->begin(), judged->end(), [&](const auto& reason) {
        return reason.find("'r" + roles[i] + "'") != std::string::npos;
      });
      EXPECT_EQ(named, cases[i].reasons) << i;
    }
    co_return 0;
  });
}

constexpr char bootstrap_prefix[] = "authzb";
class Bootstrap : public CatalogTest<bootstrap_prefix> {
protected:
  // Each test starts on a catalog of its own, so that its first start is a first start whatever
  // the tests before it wrote.
  static void SetUpTestSuite() {}
  void SetUp() override { catalog_ = qx::testing::TestCatalog::installed(bootstrap_prefix); }

  // The first column of every row, as text.
  static std::vector<std::string> column(const std::string& query) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      auto w = co_await writer();
      auto rows = co_await w->query(query);
      if (!rows)
        throw std::runtime_error(rows.error().text + " in " + query);
      std::vector<std::string> out;
      for (int i = 0; i < rows->rows(); ++i)
        out.push_back(rows->is_null(i, 0) ? "<null>" : std::string(rows->value(i, 0)));
      co_return out;
    });
  }

  static qx::Result<void> bootstrap(RbacRegistry& registry, const BootstrapSettings& settings) {
    qx::security::HashingPool hashing(1, 0);
    auto r = run_async([&]() -> asio::awaitable<qx::Result<void>> {
      auto pool = co_await open_pool();
      co_return co_await authz_bootstrap(*pool, registry, settings, hashing);
    });
    hashing.join();
    return r;
  }

  static BootstrapSettings cheap_settings() {
    BootstrapSettings s;
    s.password.memory_cost_mib = 1;
    s.password.time_cost = 1;
    return s;
  }

  // Every row the bootstrap writes, in a stable text form.
  static std::vector<std::string> agent_rows() {
    const std::string role = aiagent_role_id.to_text(), user = aiagent_user_id.to_text();
    return column(
        "SELECT t FROM ("
        "SELECT 'role ' || name || ' ' || kind || ' ' || fixed || ' ' || coalesce(project_id, '-') AS t "
        "FROM roles WHERE id = '" +
        role +
        "' UNION ALL "
        "SELECT 'grant ' || r.name || ' ' || entity_type || ' ' || permission_type || ' ' || entity_id || ' ' "
        "|| permissions.fixed || ' ' || permissions.id FROM permissions JOIN roles r ON r.id = role_id WHERE role_id = "
        "'" +
        role +
        "' OR (r.name = 'sys_admin' AND entity_type = 'ai') UNION ALL "
        "SELECT 'user ' || name || ' ' || full_name || ' ' || coalesce(email, '-') || ' ' || enabled || ' ' "
        "|| system || ' ' || left(password_hash, 30) FROM users WHERE id = '" +
        user +
        "' UNION ALL "
        "SELECT 'member ' || id FROM users_roles WHERE user_id = '" +
        user +
        "' UNION ALL "
        "SELECT 'session ' || access_token_id || ' ' || status || ' ' || "
        "(expires_on >= '2100-01-01T00:00:00Z' AND expires_on < '2100-01-01T00:00:01Z') "
        "FROM sessions WHERE user_id = '" +
        user + "') rows ORDER BY t");
  }
};

TEST_F(Bootstrap, TheFirstStartWritesTheAgentRowsAndTheNextStartsNothing) {
  auto settings = cheap_settings();
  settings.aiagent_access_token_id = AccessTokenId::new_id(); // a configured token id
  std::vector<std::string> first, second;
  {
    qx::testing::LogCapture log(bootstrap_log_targets());
    auto registry = RbacRegistry::with_core_kinds();
    ASSERT_TRUE(bootstrap(registry, settings)) << "first start";
    EXPECT_NE(registry.find("ai"), nullptr);
    EXPECT_TRUE(log.contains("qz_authz.token: seeded aiagent session for provisioned bearer access_token_id=" +
                             settings.aiagent_access_token_id.to_text()));
    EXPECT_TRUE(log.contains("Security mode 'rbac': RBAC management endpoints enabled"));
    first = agent_rows();
  }
  {
    qx::testing::LogCapture log(bootstrap_log_targets());
    auto registry = RbacRegistry::with_core_kinds();
    ASSERT_TRUE(bootstrap(registry, settings)) << "second start";
    EXPECT_FALSE(log.contains("seeded aiagent session"));
    second = agent_rows();
  }
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.size(), 8u);
  const std::string marker(any_entity_id_text);
  EXPECT_TRUE(first[0].starts_with("grant ai_agent ai manage_ai " + marker + " true ")) << first[0];
  EXPECT_TRUE(first[1].starts_with("grant ai_agent project manage_project " + marker + " true ")) << first[1];
  EXPECT_TRUE(first[2].starts_with("grant ai_agent system create_projects " + marker + " true ")) << first[2];
  EXPECT_TRUE(first[3].starts_with("grant sys_admin ai manage_ai " + marker + " true ")) << first[3];
  EXPECT_TRUE(first[4].starts_with("member ")) << first[4];
  EXPECT_EQ(first[5], "role ai_agent default true -");
  EXPECT_EQ(first[6], "session " + settings.aiagent_access_token_id.to_text() + " a true");
  EXPECT_EQ(first[7], "user aiagent AI Agent - true true $argon2id$v=19$m=1024,t=1,p=1$");

  // The agent's token is a session, and its grants pass the agent store's requirement.
  auto registry = std::make_shared<RbacRegistry>(RbacRegistry::with_core_kinds());
  ASSERT_TRUE(register_ai_kind(*registry));
  run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await open_pool();
    SqlSessionProvider sessions(pool);
    SqlRbacSource source(registry, pool);
    auto session = co_await sessions.session(settings.aiagent_access_token_id);
    auto store = co_await require(source, Requester{aiagent_user_id, false}, req::ManageAi, ai_scope());
    auto admin_store = co_await require(source, Requester{admin, false}, req::ManageAi, ai_scope());
    EXPECT_TRUE(session && (*session)->user_name == "aiagent");
    EXPECT_TRUE(store.has_value());
    EXPECT_TRUE(admin_store.has_value());
    co_return 0;
  });
}

TEST_F(Bootstrap, AMissingRowIsAddedAndTheOthersAreLeftAlone) {
  auto registry = RbacRegistry::with_core_kinds();
  ASSERT_TRUE(bootstrap(registry, cheap_settings()));
  auto before = agent_rows();
  const std::string role = aiagent_role_id.to_text();
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, "DELETE FROM permissions WHERE role_id = '" + role +
                         "' AND permission_type = 'manage_project'; UPDATE sessions SET status = 'i_l' WHERE user_id "
                         "= '" +
                         aiagent_user_id.to_text() + "'");
    co_return 0;
  });
  auto again = RbacRegistry::with_core_kinds();
  ASSERT_TRUE(bootstrap(again, cheap_settings()));
  auto after = agent_rows();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]) << "the manage_project row is new";
  EXPECT_TRUE(after[1].starts_with("grant ai_agent project manage_project "));
  EXPECT_EQ(after[2], before[2]);
  EXPECT_TRUE(after[6].ends_with(" i_l true")) << "an ended session is not revived";
}

TEST_F(Bootstrap, SimpleModeStartsOnAFreshCatalogAndRefusesACustomRole) {
  auto settings = cheap_settings();
  settings.security_mode = SecurityMode::Simple;
  {
    qx::testing::LogCapture log(bootstrap_log_targets());
    auto registry = RbacRegistry::with_core_kinds();
    auto r = bootstrap(registry, settings);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    EXPECT_TRUE(log.contains("Security mode 'simple': RBAC configuration is representable"));
  }
  const auto custom = new_id();
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, role_sql(custom));
    co_return 0;
  });
  qx::testing::LogCapture log(bootstrap_log_targets());
  auto registry = RbacRegistry::with_core_kinds();
  auto r = bootstrap(registry, settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "AuthzBootstrapError::5002");
  EXPECT_EQ(r.error().api_error(), qx::ApiError::InternalError);
  const std::string reason = "  - role 'r" + custom +
                             "' is a custom role (kind=custom); Simple Security Mode has no "
                             "concept of custom roles";
  EXPECT_EQ(r.error().message(),
            "Cannot start in 'simple' security mode: the current RBAC configuration is not representable on the Simple "
            "surface. Revert the offending configuration or start in 'rbac' security mode. Offending rows (1):\n" +
                reason);
  EXPECT_TRUE(
      log.contains("Cannot start in 'simple' security mode; RBAC configuration is not representable:\n" + reason));
  EXPECT_EQ(agent_rows().size(), 8u) << "the agent rows stay";
}

} // namespace loading_test
