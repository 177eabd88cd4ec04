// Writes that reach the catalog's writer in another order than they were admitted in: the one that
// writes last is the newest.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/patch.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/service_catalog.hpp"

namespace write_order_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::testing;
using qx::testing::run_async;

// Calls the patch service directly with requests built in one order and sent in the other, then
// reads the stored patches back from the catalog. The catalog is installed once for the suite, and
// the test seeds its own project, collection, function version and user in it.
class WriteOrder : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)FunctionVersionId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("write_order");
  }

  static inline qx::testing::TestCatalog catalog_;
};

// Two patches of one version, admitted one after the other, reach the writer in the other order: the
// patch written last is the version's newest, in the current table and first in the patch list.
TEST_F(WriteOrder, OfTwoPatchesTheOneWrittenLastIsTheNewest) {
  const std::string project = new_id();
  // The tail of the project's id, from its 21st character on, keeps the names distinct per run.
  const std::string group = seed_project(catalog_, project, "order" + project.substr(20), "/o" + project);
  // patch_request addresses the collection by this name, so both places must build it the same
  // way.
  const std::string collection = seed_collection(catalog_, project, group, "c" + project.substr(20));
  const std::string version(FunctionVersionId::new_id().text());
  const std::string function = new_id();
  // One bundle for each patch, so that the two requests differ in more than their description.
  const std::string bundles[] = {new_id(), new_id()};
  // The numbered placeholders let one value serve several columns: {4} is both the stage and the
  // bundle of the version. The version is defined an hour in the past, so both patches are clearly
  // later than it.
  catalog_.sql(fmt::format(
      "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
      "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
      "status) VALUES ('{0}', '{1}', '{2}', 'f', '', 'P', '{{}}', '{3}', '{4}', '/s', 'V1', '{4}', 'x', now() - "
      "interval '1 hour', '{5}', 'A');"
      "INSERT INTO bundles VALUES ('{6}', '{1}', '{2}', 'h', '/b', 'P', now(), '{5}'), ('{7}', '{1}', '{2}', 'h', "
      "'/b', 'P', now(), '{5}');",
      version, project, collection, function, new_id(), admin_id, bundles[0], bundles[1]));
  const UserId developer = seed_user(catalog_, "develop_project", project);

  // The session is made when this is called, so the order of the calls, not the order of sending,
  // decides the admission times.
  auto patch_request = [&](const std::string& bundle, const std::string& description) {
    records::FunctionPatch body{FunctionVersionId::parse(version).value(), BundleId::parse(bundle).value(),
                                RawSnippet::try_from("def f():\n  pass\n").value(), std::nullopt,
                                Description::try_from(description).value()};
    return qx::functions::FunctionPatchService::Request{
        {session_of(developer),
         {CollectionIdName::parse("c" + project.substr(20)).value(), FunctionIdName::parse("f").value()},
         std::move(body)},
        ProjectId::parse(project).value()};
  };
  // Admitted first, written second; requests are admitted at wall-clock times, here a millisecond apart.
  const auto first = patch_request(bundles[0], "admitted first");
  // Without the pause both requests could get the same clock reading, and the strict comparison
  // below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto second = patch_request(bundles[1], "admitted second");
  // Guards the premise: if the first request were not the earlier one, the reversed order below
  // would prove nothing.
  ASSERT_LT(first.request.context.time, second.request.context.time);

  const std::vector<std::string> written = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    auto pool = co_await catalog_.open_serving();
    auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
        std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
    const auto service = qx::functions::function_patch_service(pool, rbac);
    std::vector<std::string> ids;
    // The later admitted request is sent first.
    const std::vector<qx::functions::FunctionPatchService::Request> in_writer_order{second, first};
    // Each call is awaited before the next starts, so the order of the writes is the order of this
    // list.
    for (const auto& request : in_writer_order) {
      auto answer = co_await service.call(request);
      EXPECT_TRUE(answer) << answer.error().display();
      // A failed call adds an empty text, which keeps the positions in step with the requests. The
      // check above it is an EXPECT because an ASSERT returns with a plain return, which a
      // coroutine does not allow.
      ids.emplace_back(answer ? std::string(answer->data.id.text()) : std::string());
    }
    co_return ids;
  });
  ASSERT_EQ(written.size(), 2U);
  // Position 1 is the answer to the request admitted first.
  const std::string written_last = written[1];
  // Comparing with a one-element list also shows that the version has a single current patch, not
  // one per write.
  EXPECT_EQ(catalog_.column(fmt::format(
                "SELECT id FROM function_patches_current WHERE parent_function_version_id = '{}'", version)),
            (std::vector<std::string>{written_last}));
  // Sorted from newest to oldest, the patch admitted first leads. If defined_on were simply the
  // admission time, the two would come out the other way round.
  EXPECT_EQ(catalog_.column(fmt::format("SELECT description FROM function_patches WHERE parent_function_version_id = "
                                        "'{}' ORDER BY defined_on DESC",
                                        version)),
            (std::vector<std::string>{"admitted first", "admitted second"}));
}

} // namespace write_order_test
