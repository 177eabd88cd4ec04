// Grants and sessions loaded from the installed catalog, their caches and what purges make visible.

#include <atomic>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/simple_mode.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/authz/session_provider.hpp"
#include "qx/database/component.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace qx::authz;
using namespace qx::database;
using qx::testing::run_async;
namespace req = qx::authz::requirements;

const std::string admin_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
const UserId admin = UserId::parse(qx::schema::admin_user_id).value();

// One catalog for the whole suite; every test makes its own users, roles and sessions.
class Loading : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string suffix = std::to_string(::getpid());
    params_ = {"authz_" + suffix, "authz_owner_" + suffix, "pw_" + suffix, "authz_app_" + suffix};
    const auto& pg = qx::testing::postgres();
    run_async([&]() -> asio::awaitable<int> {
      auto server = (co_await PgPool::open(pg.settings(pg.superuser, ""), PoolOptions{}, {})).value();
      auto r = co_await provision_component(*server, params_);
      if (!r)
        throw std::runtime_error(r.error().message());
      Statements on_schema = {"SET search_path TO " + quote_identifier(params_.schema)};
      auto pool = (co_await PgPool::open(owner(), PoolOptions{}, on_schema)).value();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      std::vector<PgParam> setting{std::string(qx::schema::admin_password_hash_setting), admin_hash};
      (co_await tx.connection().query("SELECT set_config($1, $2, true)", setting)).value();
      auto installed =
          co_await upgrade_component(conn, tx.connection(), qx::schema::apiserver_component().schema_source());
      if (!installed)
        throw std::runtime_error(installed.error().message());
      (co_await tx.commit()).value();
      co_return 0;
    });
  }

  static PgSettings owner() { return qx::testing::postgres().settings(params_.owner, params_.owner_password); }

  static ServingPoolSettings serving(std::string schema) {
    ServingPoolSettings s;
    s.connection = owner();
    s.pool.max_connections = 4;
    s.pool.acquire_timeout = 5s;
    s.schema = std::move(schema);
    s.app_role = params_.app_role;
    return s;
  }

  static asio::awaitable<std::shared_ptr<ServingPool>> open_pool() {
    auto p = co_await open_serving_pool(serving(params_.schema));
    if (!p)
      throw std::runtime_error(p.error().message());
    co_return *p;
  }

  // An owner connection on the catalog: what a writing service commits, or holds uncommitted.
  static asio::awaitable<std::unique_ptr<PgConnection>> writer() {
    auto c = co_await PgConnection::connect(owner(), 5s);
    if (!c)
      throw std::runtime_error(c.error().text);
    auto r = co_await (*c)->execute_script("SET search_path TO " + quote_identifier(params_.schema));
    if (!r)
      throw std::runtime_error(r.error().text);
    co_return std::move(*c);
  }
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

  static std::shared_ptr<const RbacRegistry> registry() {
    return std::make_shared<const RbacRegistry>(RbacRegistry::with_core_kinds());
  }

  static inline ProvisionParams params_;
};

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

TEST_F(Loading, GrantsAreTheUnionOfAUsersRoles) {
  const auto u1 = new_id(), u2 = new_id(), u3 = new_id(), r1 = new_id(), r2 = new_id(), r3 = new_id();
  const auto p1 = ProjectId::new_id(), p2 = ProjectId::new_id();
  qx::testing::LogCapture log;
  run_async([&]() -> asio::awaitable<int> {
    auto w = co_await writer();
    co_await sql(*w, user_sql(u1) + user_sql(u2) + user_sql(u3) + role_sql(r1) + role_sql(r2) + role_sql(r3) +
                         grant_sql(r1, "project", "view_project", p1.to_text()) +
                         grant_sql(r1, "project", "develop_project", p2.to_text()) +
                         grant_sql(r1, "system", "manage_roles") + grant_sql(r2, "system", "manage_roles") +
                         grant_sql(r3, "project", "fly_project") + member_sql(u1, r1) + member_sql(u1, r2) +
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
      EXPECT_EQ(first.error().code(), "DbError::5009"s) << first.error().message();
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

TEST_F(Loading, SessionsAreFoundOnlyWhileActiveUnexpiredAndOfAnEnabledUser) {
  const auto u = new_id(), off = new_id();
  const auto active = AccessTokenId::new_id(), ended = AccessTokenId::new_id(), expired = AccessTokenId::new_id(),
             disabled = AccessTokenId::new_id(), later = AccessTokenId::new_id(), unknown = AccessTokenId::new_id();
  auto session_sql = [](const AccessTokenId& id, const std::string& user, std::string_view expires,
                        std::string_view status) {
    return fmt::format("INSERT INTO sessions VALUES ('{}', '{}', '{}', now(), {}, now(), '{}');", id.to_text(),
                       new_id(), user, expires, status);
  };
  qx::testing::LogCapture log;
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
    for (const auto& id : {ended, expired, disabled, unknown}) {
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

} // namespace
