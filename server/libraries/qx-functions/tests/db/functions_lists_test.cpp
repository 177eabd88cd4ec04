// The function lists through their envelopes, on the application role's pools: an empty project,
// deleted functions left out, paging over a column that holds NULLs, and the patch list newest
// first in both paging directions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/function_lists.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/service_catalog.hpp"

namespace functions_lists_test {

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::testing::run_async;

// Ids that sort in the order they were made, as version ids do.
std::string ordered_list_id(int n) { return fmt::format("0{:09d}{}", n, new_id().substr(10)); }

// The catalog is seeded once for the suite and the tests only list from it, so they can run in any
// order. A test that added or deleted a function in the seeded project would change the names and
// page boundaries the others expect.
class FunctionLists : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("function_lists");
    project_ = new_id();
    empty_project_ = new_id();
    // The group comes back from the seeding because the collection below has to be placed under
    // it.
    const std::string group = seed_project(catalog_, project_, "one", "/p1");
    (void)seed_project(catalog_, empty_project_, "two", "/p2");
    sales_ = seed_collection(catalog_, project_, group, "sales");
    // Functions a..e; b and d have no connector; e is deleted, d frozen.
    std::string statements;
    // These are SQL fragments, quotes included, so that NULL reaches the statement as a real NULL
    // and not as a string. Ordered by connector the live functions come as a (k1), c (k2), then b
    // and d (NULL). The deleted e holds k0, which sorts before them, so it would show up at the
    // head of the first page if it were not left out.
    const char* connectors[] = {"'k1'", "NULL", "'k2'", "NULL", "'k0'"};
    const char* statuses[] = {"A", "A", "A", "F", "D"};
    for (int i = 0; i < 5; ++i) {
      const std::string version = ordered_list_id(i + 1);
      // The patches below belong to function a, so its version id is kept here, and its row takes
      // the fixed load_function_ instead of a fresh id.
      if (i == 0)
        load_version_ = version;
      statements += fmt::format(
          "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, connector, "
          "runtime_values, function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
          "defined_by_id, status, enabled) VALUES ('{}', '{}', '{}', '{}', 'd', 'T', {}, '{{}}', '{}', '{}', '/', "
          "'V1', '{}', 'x', now() - interval '1 day', '{}', '{}', true);",
          version, project_, sales_, std::string(1, static_cast<char>('a' + i)), connectors[i],
          i == 0 ? load_function_ : new_id(), new_id(), new_id(), admin_id, statuses[i]);
    }
    // Ids and times rise together: patch 0 is ten hours old, patch 1 nine and patch 2 eight, so
    // patches_[2] is the newest by either measure.
    for (int i = 0; i < 3; ++i) {
      patches_.push_back(ordered_list_id(10 + i));
      statements +=
          fmt::format("INSERT INTO function_patches VALUES ('{}', '{}', '{}', '{}', '{}', 's', '{}', '{{}}', 'p', "
                      "now() - interval '{} hours', '{}', 'A');",
                      patches_.back(), project_, load_version_, load_function_, sales_, new_id(), 10 - i, admin_id);
    }
    catalog_.sql(statements);
  }

  // Builds the service from the given factory on a pool opened for this one call, then sends it
  // the request. The coroutine captures the request by reference and moves from it, which holds
  // because run_async hands back the finished result before this frame ends.
  template <class Service, class Request>
  static Result<typename Service::Response> call_list(Service (*build)(std::shared_ptr<qx::database::ServingPool>,
                                                                       std::shared_ptr<qx::authz::SqlRbacSource>),
                                                      Request request) {
    return run_async([&]() -> asio::awaitable<Result<typename Service::Response>> {
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = build(pool, rbac);
      co_return co_await service.call(std::move(request));
    });
  }

  static Result<qx::functions::FunctionListService::Response> functions(const std::string& project, ListParams params) {
    qx::functions::FunctionListService::Request request{
        {session_of(UserId::parse(admin_id).value()), {}, std::move(params)}, ProjectId::parse(project).value()};
    return call_list<qx::functions::FunctionListService>(&qx::functions::function_list_service, std::move(request));
  }

  // The path is fixed to sales/a, the function that the seeded patches point to.
  static Result<qx::functions::FunctionPatchListService::Response> patches(ListParams params) {
    qx::functions::FunctionPatchListService::Request request{
        {session_of(UserId::parse(admin_id).value()),
         {CollectionIdName::parse("sales").value(), FunctionIdName::parse("a").value()},
         std::move(params)},
        ProjectId::parse(project_).value()};
    return call_list<qx::functions::FunctionPatchListService>(&qx::functions::function_patch_list_service,
                                                              std::move(request));
  }

  // Keeps the rows in the order of the response, so comparing the result with a list checks the
  // sorting as well as the membership.
  template <class Response> static std::vector<std::string> names_of(const Response& response) {
    std::vector<std::string> out;
    for (const auto& row : response.data.data)
      out.push_back(row.name);
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline std::string project_, empty_project_, sales_, load_version_;
  // This id exists before SetUpTestSuite runs; the other ids here are filled in by it.
  static inline std::string load_function_ = new_id();
  static inline std::vector<std::string> patches_;
};

TEST_F(FunctionLists, AProjectWithoutFunctionsListsNothingAndGivesNoCursors) {
  auto listed = functions(empty_project_, ListParams{});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->data.data.empty());
  EXPECT_EQ(listed->data.len, 0u);
  EXPECT_FALSE(listed->data.next);
  EXPECT_FALSE(listed->data.previous);
}

TEST_F(FunctionLists, DeletedFunctionsAreLeftOutAndFrozenOnesListed) {
  auto listed = functions(project_, ListParams{});
  ASSERT_TRUE(listed) << listed.error().message();
  // Function d has status F and stays in the list, while e has status D and is missing.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// NULLs come last going up: a cursor on a NULL value ("~") carries on among the NULLs by id.
TEST_F(FunctionLists, PagesThroughAColumnThatHoldsNulls) {
  std::vector<std::string> seen;
  ListParams params;
  // With one row a page, each row boundary is crossed by a cursor, including the step from k2 to
  // the first NULL and the step between the two NULLs.
  params.len = 1;
  params.order_by = "connector";
  // The bound ends the loop if a cursor keeps leading back to the same rows; four pages are
  // expected.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = functions(project_, params);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& name : names_of(*page))
      seen.push_back(name);
    if (!page->data.next)
      break;
    // The value and the id go together: for b and d the value is "~" both times, and the id alone
    // tells where to carry on.
    params.next = page->data.next;
    params.pagination_id = page->data.next_pagination_id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "b", "d"}));
  // The loop breaks before overwriting params, so it still holds the cursor that fetched the last
  // page, the one with d.
  EXPECT_EQ(params.next, std::optional<std::string>("~"));

  // And back from the last page.
  ListParams back;
  back.len = 2;
  back.order_by = "connector";
  // Going back from a NULL position has to cross into the rows that have a connector. The two rows
  // come out as a, c, in ascending order and not in the order they were walked.
  back.previous = "~";
  back.pagination_id = params.pagination_id;
  auto page = functions(project_, back);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(names_of(*page), (std::vector<std::string>{"a", "c"}));
}

TEST_F(FunctionLists, PatchesComeNewestFirstInBothDirections) {
  ListParams params;
  // Three patches at two a page give a full page and then one of a single row.
  params.len = 2;
  auto first = patches(params);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->data.data.size(), 2u);
  EXPECT_EQ(first->data.data[0].id.text(), patches_[2]);
  EXPECT_EQ(first->data.data[1].id.text(), patches_[1]);
  ASSERT_TRUE(first->data.next);

  params.next = first->data.next;
  params.pagination_id = first->data.next_pagination_id;
  auto second = patches(params);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->data.data.size(), 1u);
  EXPECT_EQ(second->data.data[0].id.text(), patches_[0]);
  EXPECT_FALSE(second->data.next);
  ASSERT_TRUE(second->data.previous);

  ListParams back;
  back.len = 2;
  // The previous cursor of the second page leads to the two newer patches, and they are expected
  // newest first again, exactly as on the first page.
  back.previous = second->data.previous;
  back.pagination_id = second->data.previous_pagination_id;
  auto again = patches(back);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->data.data.size(), 2u);
  EXPECT_EQ(again->data.data[0].id.text(), patches_[2]);
  EXPECT_EQ(again->data.data[1].id.text(), patches_[1]);
}

} // namespace functions_lists_test
