// The collection read service through its envelope, on the application role's pools: a collection
// found by "~" and its id or by its name with every field of the names view, the view right it
// needs, and the not-found answer for references that name nothing active in the project.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/projects/collection_read.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/service_catalog.hpp"

namespace collections_read_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::testing::run_async;
using Request = qx::projects::CollectionReadService::Request;
using Response = qx::projects::CollectionReadService::Response;

// The suite seeds two projects and their collections once, and the tests share them because they
// change no collection after that; they only add users. Both forms of read() end in a service
// built for that one call, so a test gives no more than a caller, a reference and sometimes a
// project, and checks the returned collection or error.
class CollectionRead : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("collection_read");
    project_ = new_id();
    other_project_ = new_id();
    const std::string group = seed_project(catalog_, project_, "one", "/p1");
    // The second project lets the tests ask for a collection that exists but belongs elsewhere,
    // and for a caller whose grants are on another project.
    const std::string other_group = seed_project(catalog_, other_project_, "two", "/p2");
    sales_ = seed_collection(catalog_, project_, group, "sales");
    // This collection gets a base path and type code of its own, while "sales" takes the helper's
    // defaults, which the first test sees as a null base_path and type "F".
    source_ = seed_collection(catalog_, project_, group, "feed", "/own", "S");
    deleted_ = seed_collection(catalog_, project_, group, "gone");
    // The deletion is done straight on the row. SQL reads the right-hand sides from the old row,
    // so name_when_deleted receives "gone" although name is set in the same statement. Afterwards
    // the id still names a row, but the name column no longer holds "gone".
    catalog_.sql("UPDATE collections SET name_when_deleted = name, name = 'gone_1' WHERE id = '" + deleted_ + "'");
    elsewhere_ = seed_collection(catalog_, other_project_, other_group, "elsewhere");
    group_ = group;
  }

  // Reads the reference in the project as the caller, through a service built for the call.
  static Result<Response> read(const records::RequestContext& caller, const std::string& reference,
                               const std::string& project) {
    // The reference must parse, since the result is dereferenced below. The check is an EXPECT
    // because the fatal assertions of GoogleTest need a function that returns void.
    auto collection = CollectionIdName::parse(reference);
    EXPECT_TRUE(collection) << reference;
    Request request{{caller, {*collection}}, ProjectId::parse(project).value()};
    // The lambda captures by reference, which works because run_async hands back the finished
    // result while request and the caller's arguments are still alive.
    return run_async([&]() -> asio::awaitable<Result<Response>> {
      // Opening the pools is awaited, so it happens inside the coroutine; the grant source and the
      // service then share that one pool.
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = qx::projects::collection_read_service(pool, rbac);
      co_return co_await service.call(std::move(request));
    });
  }
  static Result<Response> read(const records::RequestContext& caller, const std::string& reference) {
    return read(caller, reference, project_);
  }

  // The query must give at least one row; only the first value is used.
  static std::string one(const std::string& query) { return catalog_.column(query).at(0); }

  static inline qx::testing::TestCatalog catalog_;
  // SetUpTestSuite fills these ids before the first test, and the tests only read them.
  static inline std::string project_, other_project_, group_, sales_, source_, deleted_, elsewhere_;
};

TEST_F(CollectionRead, FindsTheCollectionByIdOrByNameWithEveryFieldOfTheNamesView) {
  const auto admin = session_of(UserId::parse(admin_id).value());
  const std::string admin_name = one("SELECT name FROM users WHERE id = '" + admin_id + "'");
  // The placeholder takes a column name, so one text serves both timestamps; it is put together at
  // run time, hence fmt::runtime. The database turns the time into whole milliseconds and floor
  // drops the rest: 12.3459 seconds become 12345.
  const std::string millis =
      "floor(extract(epoch FROM {}) * 1000)::bigint FROM collections WHERE id = '" + sales_ + "'";
  const std::string created = one("SELECT " + fmt::format(fmt::runtime(millis), "created_on"));
  const std::string modified = one("SELECT " + fmt::format(fmt::runtime(millis), "modified_on"));
  // Doubled braces print as single ones. The comparison is on text, so the order of the fields and
  // the explicit nulls count too. base_path is null here while effective_base_path is "/p1", the
  // path the project was seeded with.
  const std::string expected =
      fmt::format(R"({{"id":"{}","project_id":"{}","name":"sales","description":"about sales","created_on":{},)"
                  R"("created_by_id":"{}","modified_on":{},"modified_by_id":"{}","group_id":"{}","base_path":null,)"
                  R"("effective_base_path":"/p1","collection_type":"F","connection_id":null,"project":"one",)"
                  R"("created_by":"{}","modified_by":"{}","group":"g_one"}})",
                  sales_, project_, created, admin_id, modified, admin_id, group_, admin_name, admin_name);
  // Both forms of the reference must lead to the same text, down to the last field.
  for (const std::string& reference : {"~" + sales_, std::string("sales")}) {
    auto read_one = read(admin, reference);
    ASSERT_TRUE(read_one) << reference << ": " << read_one.error().message();
    EXPECT_EQ(dxo::to_json_text(read_one->data), expected) << reference;
  }

  // A collection with a base path of its own keeps it in force.
  auto feed = read(admin, "feed");
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_EQ(feed->data.id.to_text(), source_);
  EXPECT_EQ(feed->data.base_path, std::optional<std::string>("/own"));
  EXPECT_EQ(feed->data.effective_base_path, "/own");
  EXPECT_EQ(code(feed->data.collection_type), "S");
}

TEST_F(CollectionRead, NeedsTheViewRightOnTheProject) {
  struct Case {
    std::string caller;
    records::RequestContext context;
    bool allowed;
  };
  // The project manager of the other project shows that a grant counts only where it was given,
  // and the developer that the view right also comes with a grant of another name. The internal
  // caller has no seeded user at all.
  const std::vector<Case> cases{
      {"viewer", session_of(seed_user(catalog_, "view_project", project_)), true},
      {"developer", session_of(seed_user(catalog_, "develop_project", project_)), true},
      {"internal caller", records::RequestContext::for_internal(), true},
      {"viewer of another project", session_of(seed_user(catalog_, "manage_project", other_project_)), false},
      {"user without grants", session_of(seed_user(catalog_)), false},
  };
  for (const Case& c : cases) {
    auto outcome = read(c.context, "sales");
    EXPECT_EQ(outcome.has_value(), c.allowed) << c.caller;
    // The outcome is opened only when it matches the expectation. On a mismatch the check above
    // has already failed, neither branch runs, and the loop goes on to the other callers.
    if (c.allowed && outcome) {
      EXPECT_EQ(outcome->data.id.to_text(), sales_) << c.caller;
    } else if (!c.allowed && !outcome) {
      EXPECT_EQ(outcome.error().code(), "RbacError::3000") << c.caller;
      EXPECT_EQ(outcome.error().api_error(), qx::ApiError::Forbidden) << c.caller;
      // The message carries the project's id, which ties the refusal to the project that was asked
      // for.
      EXPECT_EQ(outcome.error().message(),
                "Forbidden: requester does not satisfy qx_authz::rbac::layers::ViewProject on project:" + project_)
          << c.caller;
    }
  }
}

TEST_F(CollectionRead, ReferencesToNothingActiveInTheProjectAreNotFound) {
  const auto admin = session_of(UserId::parse(admin_id).value());
  // Unknown, deleted, or a collection of another project.
  for (const std::string& reference : {std::string("nope"), "~" + new_id(), "~" + deleted_, std::string("gone"),
                                       std::string("elsewhere"), "~" + elsewhere_}) {
    auto outcome = read(admin, reference);
    ASSERT_FALSE(outcome) << reference;
    // All six references must give the same code, kind and message, so a caller can't tell a
    // deleted collection or one of another project from one that never existed.
    EXPECT_EQ(outcome.error().code(), "SqlError::1001") << reference;
    EXPECT_EQ(outcome.error().api_error(), qx::ApiError::NotFound) << reference;
    EXPECT_EQ(outcome.error().message(), "[Active Collection] The requested entity was not found") << reference;
  }
  // The same collection is found in its own project.
  EXPECT_TRUE(read(admin, "elsewhere", other_project_));
}

} // namespace collections_read_test
