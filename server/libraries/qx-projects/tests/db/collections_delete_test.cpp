// The collection delete through its envelopes, on the application role's pools: what becomes of the
// collection's row, its tables and functions, what hangs on them in other collections, and its
// trigger workers; and the rights it needs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/projects/collection_services.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/file_bridge.hpp"
#include "qx/testing/service_catalog.hpp"

namespace collections_delete_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::testing::run_async;
using Request = qx::projects::CollectionDeleteService::Request;
using Response = qx::projects::CollectionDeleteService::Response;

// Adds the quotes but escapes nothing, so the text passed in must hold no quote itself, as is the
// case for ids.
std::string q(const std::string& id) { return "'" + id + "'"; }

// The rows of a project's functions, tables and dependencies, as a registration would have written
// them a day ago.
struct Rows {
  // These ids go into each function row; table and dependency rows take only the project.
  std::string project, stage, bundle;

  std::string function(const std::string& version, const std::string& collection, const std::string& id,
                       const std::string& name) const {
    // The version is the id of this one row, while function_id stays the same across all versions
    // of a function. The row is dated a day back so that a version written by the delete sorts
    // after it in statuses().
    return "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
           "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
           "status, enabled) VALUES (" +
           q(version) + ", " + q(project) + ", " + q(collection) + ", '" + name + "', '', 'T', '{}', " + q(id) + ", " +
           q(stage) + ", '/', 'V1', " + q(bundle) + ", 'x', now() - interval '1 day', " + q(admin_id) + ", 'A', true);";
  }
  std::string table(const std::string& collection, const std::string& id, const std::string& name,
                    const std::string& function_id, const std::string& version) const {
    // The row's own id is made here because no test asks for it; the id passed in is the table_id
    // by which the versions are found. The last two ids tie the table to its function and to that
    // function's version.
    return "INSERT INTO tables VALUES (" + q(new_id()) + ", " + q(project) + ", " + q(collection) + ", " + q(id) +
           ", '" + name + "', " + q(function_id) + ", " + q(version) + ", 0, false, false, now() - interval '1 day', " +
           q(admin_id) + ", 'A', 'R');";
  }
  std::string dependency(const std::string& collection, const std::string& function_id,
                         const std::string& table_collection, const std::string& table_function,
                         const std::string& table_id) const {
    // The first collection and function are the reader, and the last three ids are the table it
    // reads with that table's own collection and function. So dependency(b, fb, a, fa, ta) says
    // that fb in B reads ta, which belongs to fa in A.
    return "INSERT INTO dependencies VALUES (" + q(new_id()) + ", " + q(project) + ", " + q(collection) + ", " +
           q(new_id()) + ", " + q(function_id) + ", " + q(table_collection) + ", " + q(table_function) + ", " +
           q(table_id) + ", 'HEAD', 0, 'A', now() - interval '1 day', " + q(admin_id) + ", false);";
  }
};

// The suite shares one catalog. Each test seeds a project of its own with new ids and a different
// name, and its checks are limited to those ids, so rows left by one test do not disturb another.
class CollectionDelete : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("collection_delete");
    // New function versions take dated ids, whose generator the server starts at start-up.
    (void)FunctionVersionId::init(std::nullopt);
  }

  // Deletes the collection as the caller, through a service built for the call.
  static Result<Response> remove(const records::RequestContext& caller, const std::string& project,
                                 const std::string& reference) {
    auto collection = CollectionIdName::parse(reference);
    EXPECT_TRUE(collection) << reference;
    Request request{{caller, {*collection}}, ProjectId::parse(project).value()};
    // Declared before the bridge that uses it, so that it is destroyed after the bridge.
    asio::thread_pool blocking(1);
    // The folder name holds a new id, so each call starts from a store that no other call has
    // written to.
    const std::filesystem::path store = std::filesystem::temp_directory_path() / ("qx-delete-" + new_id());
    auto bridge = qx::testing::make_file_bridge_provider(store, blocking);
    return run_async([&]() -> asio::awaitable<Result<Response>> {
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = qx::projects::collection_delete_service(pool, rbac, bridge);
      co_return co_await service.call(std::move(request));
    });
  }

  static std::vector<std::string> column(const std::string& query) { return catalog_.column(query); }
  // at(0) throws when the query gives no row, so a missing row shows up as a test failure and not
  // as a read past the end.
  static std::string one(const std::string& query) { return column(query).at(0); }

  // The statuses of an entity's versions, oldest first.
  static std::vector<std::string> statuses(const std::string& table, const std::string& key, const std::string& id) {
    // The key is the column with the entity's id, not the row's id, so all versions are listed:
    // one seeded version and one written by the delete give {"A", "D"}. Rows with the same
    // defined_on are ordered by row id, which keeps the result stable.
    return column("SELECT status FROM " + table + " WHERE " + key + " = " + q(id) + " ORDER BY defined_on, id");
  }

  static inline qx::testing::TestCatalog catalog_;
};

// Collection A (deleted) holds function fa, which writes table ta and reads table tb of collection B.
// B holds function fb, which reads ta and is started by ta. A has a cron worker and a function worker.
TEST_F(CollectionDelete, RetiresTheCollectionItsTablesFunctionsAndTheirLinksAndFreezesItsReaders) {
  const std::string project = new_id(), bundle = new_id(), stage = new_id();
  const std::string group = seed_project(catalog_, project, "del", "/d");
  const std::string a = seed_collection(catalog_, project, group, "alpha");
  const std::string b = seed_collection(catalog_, project, group, "beta");
  const std::string fa = new_id(), fb = new_id(), ta = new_id(), tb = new_id();
  // fva is named here because three kinds of rows need it: the function's version, the table made
  // by it and the two workers.
  const std::string cron = new_id(), runner = new_id(), fva = new_id();
  const Rows rows{project, stage, bundle};
  auto function = [&](const std::string& version, const std::string& collection, const std::string& id,
                      const std::string& name) { return rows.function(version, collection, id, name); };
  auto table = [&](const std::string& collection, const std::string& id, const std::string& name,
                   const std::string& function_id,
                   const std::string& version) { return rows.table(collection, id, name, function_id, version); };
  auto dependency = [&](const std::string& collection, const std::string& function_id,
                        const std::string& table_collection, const std::string& table_function,
                        const std::string& table_id) {
    return rows.dependency(collection, function_id, table_collection, table_function, table_id);
  };
  // The arguments follow the order used for dependencies: first the function that is started, then
  // the table that starts it with its collection and function. The row is dated a day back for the
  // same reason as the others.
  auto trigger = [&](const std::string& collection, const std::string& function_id, const std::string& by_collection,
                     const std::string& by_function, const std::string& by_table) {
    return "INSERT INTO triggers VALUES (" + q(new_id()) + ", " + q(project) + ", " + q(collection) + ", " +
           q(new_id()) + ", " + q(function_id) + ", " + q(by_collection) + ", " + q(by_function) + ", " + q(by_table) +
           ", 'A', now() - interval '1 day', " + q(admin_id) + ", false);";
  };
  // Both workers belong to A and to version fva and start with the same status. They differ only
  // in id and type, so different outcomes after the delete come from the type.
  auto worker = [&](const std::string& id, const std::string& type) {
    return "INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, status, "
           "worker_type, worker_enabled) VALUES (" +
           q(id) + ", " + q(project) + ", " + q(a) + ", " + q(fva) + ", 'N', 'R', '" + type + "', true);";
  };
  const std::string fvb = new_id();
  // The links run both ways: fb depends on ta, and fa depends on tb. This covers a link that ends
  // because its table goes and one that ends because its function goes.
  catalog_.sql(function(fva, a, fa, "fa") + function(fvb, b, fb, "fb") + table(a, ta, "ta", fa, fva) +
               table(b, tb, "tb", fb, fvb) + dependency(b, fb, a, fa, ta) + trigger(b, fb, a, fa, ta) +
               dependency(a, fa, b, fb, tb) + trigger(a, fa, b, fb, tb) + worker(cron, "CT") + worker(runner, "F"));

  const auto admin = session_of(UserId::parse(admin_id).value());
  auto removed = remove(admin, project, "alpha");
  ASSERT_TRUE(removed) << removed.error().message();

  // The old name is kept in its own column while the name column gets a new value, which is what
  // lets "alpha" be used again further down. Only the prefix of that new value is checked.
  EXPECT_EQ(one("SELECT name_when_deleted FROM collections WHERE id = " + q(a)), "alpha");
  EXPECT_TRUE(one("SELECT name FROM collections WHERE id = " + q(a)).starts_with("deleted_"));
  // The delete adds a version and leaves the seeded one in place, so ta shows "A" and then "D". tb
  // still has its single "A": being read by a function of the deleted collection does not end a
  // table.
  EXPECT_EQ(statuses("tables", "table_id", ta), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(statuses("tables", "table_id", tb), (std::vector<std::string>{"A"}));
  // fa goes with its collection and ends in "D". fb stays in B but has lost a table it reads, so
  // its new version is "F", frozen, and not deleted.
  EXPECT_EQ(statuses("functions", "function_id", fa), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(statuses("functions", "function_id", fb), (std::vector<std::string>{"A", "F"}));
  // Every trigger and dependency on ta, and those of fa on tb, end; nothing else of B changes.
  EXPECT_EQ(statuses("triggers", "function_id", fb), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(statuses("dependencies", "function_id", fb), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(statuses("triggers", "function_id", fa), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(statuses("dependencies", "function_id", fa), (std::vector<std::string>{"A", "D"}));
  // Only the cron worker leaves the status it was seeded with; the function worker of the same
  // version keeps "R".
  EXPECT_EQ(one("SELECT status FROM workers WHERE id = " + q(cron)), "SPS");
  EXPECT_EQ(one("SELECT status FROM workers WHERE id = " + q(runner)), "R");
  // A frozen version keeps what it copies.
  EXPECT_EQ(one("SELECT count(DISTINCT (name, collection_id, bundle_id, snippet)) FROM functions WHERE function_id = " +
                q(fb)),
            "1");

  // The name is free again; the deleted collection is not found any more.
  seed_collection(catalog_, project, group, "alpha");
  // The deleted collection is named by id because "alpha" now belongs to the new one, which a
  // second delete by name would reach.
  auto again = remove(admin, project, "~" + a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "SqlError::1001");
  EXPECT_EQ(again.error().message(), "[Active Collection] The requested entity was not found");
}

// One developer tries both collections of the project, so the different answers come from the
// collection's type and not from the caller.
TEST_F(CollectionDelete, DevelopDeletesDataFactoriesAndSourcesAlsoNeedManage) {
  const std::string project = new_id();
  const std::string group = seed_project(catalog_, project, "rights", "/r");
  seed_collection(catalog_, project, group, "factory");
  seed_collection(catalog_, project, group, "feed", std::nullopt, "S");
  const auto developer = session_of(seed_user(catalog_, "develop_project", project));
  const auto viewer = session_of(seed_user(catalog_, "view_project", project));

  // The collection does not exist, yet the viewer is told Forbidden and not NotFound: the check
  // for DevelopProject comes before the lookup.
  auto refused = remove(viewer, project, "no_such_collection");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "RbacError::3000");
  EXPECT_EQ(refused.error().message(),
            "Forbidden: requester does not satisfy qx_authz::rbac::layers::DevelopProject on project:" + project);

  // The message names ManageProject, so this caller passed the DevelopProject check and was
  // stopped by a second one. That check depends on the type, which is known only once the
  // collection has been read.
  auto source = remove(developer, project, "feed");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(),
            "Forbidden: requester does not satisfy qx_authz::rbac::layers::ManageProject on project:" + project);
  auto factory = remove(developer, project, "factory");
  EXPECT_TRUE(factory) << factory.error().message();
  // Two collections were seeded and one is still active, so the refused delete left "feed" in
  // place.
  EXPECT_EQ(one("SELECT count(*) FROM collections_active WHERE project_id = " + q(project)), "1");
}

// More tables than one statement takes: each read and write of the delete goes out chunk after
// chunk, every table and every dependency on it ends, and the function that reads them all, named
// by every chunk of dependencies, is frozen once.
TEST_F(CollectionDelete, EndsMoreTablesAndDependenciesThanOneStatementTakes) {
  const std::string project = new_id();
  const Rows rows{project, new_id(), new_id()};
  const std::string group = seed_project(catalog_, project, "many", "/m");
  const std::string a = seed_collection(catalog_, project, group, "many_tables");
  const std::string b = seed_collection(catalog_, project, group, "reader");
  const std::string fa = new_id(), fva = new_id(), fb = new_id();
  // All tables hang on one version of fa, and fb is their only reader. Whatever the number of
  // tables, one reader has to be frozen.
  std::string seed = rows.function(fva, a, fa, "fa") + rows.function(new_id(), b, fb, "fb");
  // Twice the limit plus one needs at least three chunks, the last of them not full. With a limit
  // of 1000 and one parameter for each table, 2001 tables go out as 1000, 1000 and 1, so a loop
  // that stopped after the first chunk or dropped the remainder would be noticed.
  const std::size_t count = 2 * qx::queries::MAX_QUERY_PARAMS + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string table = new_id();
    seed += rows.table(a, table, "t" + std::to_string(i), fa, fva) + rows.dependency(b, fb, a, fa, table);
  }
  // The rows are collected into one text and sent together, which spares a separate call for each
  // table and dependency.
  catalog_.sql(seed);

  auto removed = remove(session_of(UserId::parse(admin_id).value()), project, "many_tables");
  ASSERT_TRUE(removed) << removed.error().message();

  const std::string ended = std::to_string(count);
  // The count must match exactly: a skipped chunk would give fewer ended tables, and a chunk
  // written twice would give more.
  EXPECT_EQ(one("SELECT count(*) FROM tables WHERE collection_id = " + q(a) + " AND status = 'D'"), ended);
  EXPECT_EQ(one("SELECT count(*) FROM dependencies WHERE function_id = " + q(fb) + " AND status = 'D'"), ended);
  // A freeze carried out for each chunk would leave several "F" versions here, so the single one
  // shows that fb is collected across the chunks before it is frozen.
  EXPECT_EQ(statuses("functions", "function_id", fb), (std::vector<std::string>{"A", "F"}));
}

} // namespace collections_delete_test
