// The project services through their envelopes on the application role's pools: names at the edge
// of what the project's role names allow, a project whose roles were removed, and a delete that
// only active collections stop.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/authz/cached_provider.hpp"
#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/projects/project_services.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/grant_texts.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/service_catalog.hpp"

namespace projects_services_test {

namespace asio = boost::asio;
namespace records = qx::records;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::testing::run_async;

// One catalog serves the whole suite, so rows made by one test are still there for the next; the
// tests therefore use different project names and filter their counts by name or id. The helpers
// build a request and pass it with a service provider to run(), while the cache test builds its
// own service because it needs state that outlives a single request.
class ProjectServices : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("project_services"); }

  static records::RequestContext admin() { return session_of(UserId::parse(admin_id).value()); }

  // Runs the service its provider makes, once, on fresh pools.
  template <class Make, class Request> static auto run(Make make, Request request) {
    using Service = decltype(make(std::declval<qx::projects::ProjectResources>()));
    // The provider's result type is worked out with decltype, without calling it, because the
    // coroutine has to name the service's Response in its return type.
    return run_async([&]() -> asio::awaitable<Result<typename Service::Response>> {
      auto pool = co_await catalog_.open_serving();
      // Each run gets a new grant source, so grants cached during an earlier request can't affect
      // this one: a rename after a create starts from the rows in the database.
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = make(qx::projects::ProjectResources{pool, rbac});
      co_return co_await service.call(std::move(request));
    });
  }

  // The name must satisfy ProjectName itself, or value() fails before any service runs. A name of
  // 95 characters passes here, which leaves the refusal to the service.
  static Result<qx::projects::ProjectCreateService::Response> create(const std::string& name) {
    records::ProjectCreate body{ProjectName::try_from(name).value(), Description::try_from("d").value(),
                                BasePath::try_from("/").value()};
    return run(qx::projects::project_create_service,
               records::CreateRequest<std::monostate, records::ProjectCreate>{admin(), {}, std::move(body)});
  }

  static Result<qx::projects::ProjectUpdateService::Response> rename(const std::string& project,
                                                                     const std::string& name) {
    records::ProjectUpdate body{ProjectName::try_from(name).value(), std::nullopt};
    // The project may be given by its name or as "~" and its id; the tests use both.
    records::ProjectParam param{ProjectIdName::parse(project).value()};
    return run(qx::projects::project_update_service,
               records::UpdateRequest<records::ProjectParam, records::ProjectUpdate>{admin(), param, std::move(body)});
  }

  static Result<qx::projects::ProjectDeleteService::Response> remove(const std::string& project) {
    records::ProjectParam param{ProjectIdName::parse(project).value()};
    return run(qx::projects::project_delete_service, records::DeleteRequest<records::ProjectParam>{admin(), param});
  }

  static std::string one(const std::string& query) { return catalog_.column(query).at(0); }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(ProjectServices, ANameIsRefusedWhenItsAdministratorRoleNameWouldBeTooLong) {
  const std::string longest = "a" + std::string(93, 'b'); // 94 characters: "<name>_admin" has 100
  ASSERT_TRUE(create(longest));
  // One "c" and 94 "d" make 95 characters, and the 6 of "_admin" bring the role name to 101, one
  // more than the longest that passed. The other first letter keeps this name apart from the
  // project created above.
  const std::string too_long = "c" + std::string(94, 'd');
  auto refused = create(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
  EXPECT_EQ(one("SELECT count(*) FROM projects WHERE name = '" + too_long + "'"), "0");
  // The name holds letters only, so the "%" at the end is the pattern's one wildcard and catches a
  // role with whatever suffix.
  EXPECT_EQ(one("SELECT count(*) FROM roles WHERE name LIKE '" + too_long + "%'"), "0");

  // Renaming to a name of 95 characters fails the same way and changes nothing.
  auto renamed = rename(longest, too_long);
  ASSERT_FALSE(renamed);
  // Equality is used here because "_" in a LIKE pattern would match any character. The count of 1
  // shows that the role still carries the old name.
  EXPECT_EQ(one("SELECT count(*) FROM roles WHERE name = '" + longest + "_admin'"), "1");
}

TEST_F(ProjectServices, AProjectWithoutItsRolesCanBeRenamedAndDeleted) {
  auto made = create("bare");
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->data.id.to_text();
  // The roles go last: the first two statements find their rows through a subquery on roles, which
  // would come back empty if the roles were already gone.
  catalog_.sql("DELETE FROM users_roles WHERE role_id IN (SELECT id FROM roles WHERE project_id = '" + id +
               "'); DELETE FROM permissions WHERE role_id IN (SELECT id FROM roles WHERE project_id = '" + id +
               "'); DELETE FROM roles WHERE project_id = '" + id + "'");
  auto renamed = rename("~" + id, "stripped");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->data.name, "stripped");
  // The rename must neither fail on the absent roles nor create them again.
  EXPECT_EQ(one("SELECT count(*) FROM roles WHERE project_id = '" + id + "'"), "0");
  // Collections deleted before do not stop the delete.
  const std::string collection = seed_collection(catalog_, id, "00000000000000000000000208", "old");
  auto blocked = remove("stripped");
  ASSERT_FALSE(blocked);
  // The collection seeded just before is still active, and that alone blocks the delete: once it
  // is marked deleted below, the same call succeeds.
  EXPECT_EQ(blocked.error().code(), "ProjectError::2001");
  // The new name contains the collection's id, which keeps it distinct from the names of other
  // deleted collections.
  catalog_.sql("UPDATE collections SET name_when_deleted = name, name = 'deleted_" + collection + "' WHERE id = '" +
               collection + "'");
  ASSERT_TRUE(remove("stripped"));
  // The row survives the delete and keeps its old name in name_when_deleted, so it can still be
  // looked up by id.
  EXPECT_EQ(one("SELECT name_when_deleted FROM projects WHERE id = '" + id + "'"), "stripped");
  // Groups stay with the deleted project.
  EXPECT_EQ(one("SELECT count(*) FROM groups WHERE project_id = '" + id + "'"), "3");
  // The id still belongs to a row, so this answer comes from the project being inactive, not from
  // an unknown reference.
  auto again = remove("~" + id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "[Active Project] The requested entity was not found");
}

// The grant cache after creations: each creation drops it (before its commit and again after it), so
// the creator's next check loads the committed rows, the new project's administrator grant among them;
// a refused creation writes nothing and leaves the cache as it was.
TEST_F(ProjectServices, ACreationPurgesTheGrantCacheSoTheNextCheckLoadsItsGrants) {
  // The cache is watched only through its log lines, so the capture has to exist before the source
  // is first used.
  qx::testing::LogCapture log({&qx::authz::provider_log()});
  // The log is read anew on each call and matching lines are counted, so the difference between
  // two calls is the number of events between them.
  auto count = [&](const std::string& event) {
    std::size_t n = 0;
    for (const std::string& line : log.lines())
      n += line.find(event) != std::string::npos ? 1 : 0;
    return n;
  };
  // All requests share one grant source in one coroutine, unlike in run(), because the cache has
  // to last from one creation to the next.
  auto outcome = run_async([&]() -> asio::awaitable<Result<void>> {
    auto pool = co_await catalog_.open_serving();
    auto registry = std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds());
    auto rbac = std::make_shared<qx::authz::SqlRbacSource>(registry, pool);
    const UserId admin_user = UserId::parse(admin_id).value();
    // This first load fills the cache; without it, a later miss could come from a cache that was
    // never filled rather than from a purge.
    QX_CO_TRY(auto warm, co_await rbac->grants_for(admin_user));
    const std::string before = grant_text(*warm);
    auto service = qx::projects::project_create_service(qx::projects::ProjectResources{pool, rbac});
    std::vector<std::string> made;
    // The middle name has 95 characters and is refused for its role name, so a refusal is checked
    // between two creations that succeed.
    const std::vector<std::string> names{"cache_one", std::string(95, 'x'), "cache_two"};
    for (const std::string& name : names) {
      records::ProjectCreate body{ProjectName::try_from(name).value(), Description::try_from("d").value(),
                                  BasePath::try_from("/").value()};
      records::CreateRequest<std::monostate, records::ProjectCreate> request{admin(), {}, std::move(body)};
      const std::size_t purges = count("Purging provider and invalidating cache");
      auto created = co_await service.call(std::move(request));
      if (created) {
        made.push_back(created->data.id.to_text());
        EXPECT_EQ(count("Purging provider and invalidating cache"), purges + 2) << log.text();
      }
      // The count is taken after the creation, so lookups made by the service itself are left out
      // and exactly one miss must come from the next line.
      const std::size_t misses = count("Cache miss, fetching data from underlying provider");
      QX_CO_TRY(auto cached, co_await rbac->grants_for(admin_user));
      if (created) {
        EXPECT_EQ(count("Cache miss, fetching data from underlying provider"), misses + 1) << log.text();
      }
      // A new source starts with an empty cache and must load the committed rows, which makes it
      // the yardstick for the cached grants. It comes after the miss count was checked, so its own
      // miss doesn't disturb that.
      qx::authz::SqlRbacSource fresh(registry, pool);
      QX_CO_TRY(auto loaded, co_await fresh.grants_for(admin_user));
      EXPECT_EQ(grant_text(*cached), grant_text(*loaded)) << "after " << name.size() << " characters";
    }
    // Without this count the loop could pass with every creation refused, since the purge and miss
    // checks run only after a success. It stays an EXPECT because a fatal assertion contains a
    // plain return, which a coroutine doesn't allow.
    EXPECT_EQ(made.size(), 2u);
    QX_CO_TRY(auto after, co_await rbac->grants_for(admin_user));
    const std::string grants = grant_text(*after);
    EXPECT_NE(grants, before);
    for (const std::string& id : made)
      EXPECT_NE(grants.find(id), std::string::npos) << id;
    co_return Result<void>{};
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
}

} // namespace projects_services_test
