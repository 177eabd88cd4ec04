// The active-collection step against an installed catalog: a collection found by "~" and its id or
// by its name, and the not-found answer for references that name nothing active.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qx/database/pg.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace active_collection_test {

namespace asio = boost::asio;
using namespace qx::database;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using Db = DomainConnection<Apiserver>;

const std::string admin(qx::schema::admin_user_id);
// The ids are fixed so that the seed and the expectations can name the same rows. The letter
// before the last four digits differs between projects, groups and collections, which helps in
// reading a failure.
const std::string project_id = "000000000000000000000p0010";
const std::string live_id = "000000000000000000000c0010";
const std::string deleted_id = "000000000000000000000c0020";

// One catalog serves the whole suite. The tests only look collections up and add no rows of their
// own, so they do not depend on their order.
class ActiveCollection : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("active_collection");
    // Rows go in before the rows that name them: project, group, collections. The second
    // collection starts as 'gone' and is then marked deleted. SQL reads the right-hand sides from
    // the row as it was, so name_when_deleted becomes 'gone' while name becomes 'gone_1'.
    catalog_.sql("INSERT INTO projects VALUES ('" + project_id + "', 'one', '', '/p1', now(), '" + admin +
                 "', now(), '" + admin +
                 "', NULL);"
                 "INSERT INTO groups VALUES ('000000000000000000000g0010', '" +
                 project_id + "', 'g', '', now(), '" + admin + "', now(), '" + admin +
                 "', false);"
                 "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, "
                 "modified_on, modified_by_id, group_id, collection_type) VALUES ('" +
                 live_id + "', '" + project_id + "', 'sales', 'd', now(), '" + admin + "', now(), '" + admin +
                 "', "
                 "'000000000000000000000g0010', 'F'), ('" +
                 deleted_id + "', '" + project_id + "', 'gone', '', now(), '" + admin + "', now(), '" + admin +
                 "', '000000000000000000000g0010', 'F');"
                 "UPDATE collections SET name_when_deleted = name, name = 'gone_1' WHERE id = '" +
                 deleted_id + "';");
  }

  static Result<qx::records::ActiveCollectionDB> find(const std::string& reference) {
    auto parsed = CollectionIdName::parse(reference);
    EXPECT_TRUE(parsed) << reference << ": " << (parsed ? "" : parsed.error().message());
    // The answer leaves the coroutine through this optional, because a Result needs a value or an
    // error from the start. The int that the coroutine returns is not used.
    std::optional<Result<qx::records::ActiveCollectionDB>> out;
    run_async([&]() -> asio::awaitable<int> {
      std::unique_ptr<PgConnection> c = co_await catalog_.connect();
      Db db(*c);
      out.emplace(co_await qx::projects::find_active_collection(db, *parsed));
      co_return 0;
    });
    return std::move(*out);
  }

  static inline qx::testing::TestCatalog catalog_;
};

// The id, name and project are all compared, so a reference that resolves to a different row fails
// the test.
TEST_F(ActiveCollection, IsFoundByIdOrByName) {
  for (const std::string& reference : {"~" + live_id, std::string("sales")}) {
    auto found = find(reference);
    ASSERT_TRUE(found) << reference << ": " << found.error().message();
    EXPECT_EQ(found->id.to_text(), live_id);
    EXPECT_EQ(found->name.str(), "sales");
    EXPECT_EQ(found->project_id.to_text(), project_id);
  }
}

// The three references miss for different reasons. "nope" was never inserted; the deleted id still
// has a row, so it tests the filter on active collections; "gone" now stands only in
// name_when_deleted, which a lookup by name must not match.
TEST_F(ActiveCollection, UnknownOrDeletedIsNotFound) {
  // A deleted collection is not active.
  for (const std::string& reference : {std::string("nope"), "~" + deleted_id, std::string("gone")}) {
    auto found = find(reference);
    ASSERT_FALSE(found) << reference;
    EXPECT_EQ(found.error().code(), "SqlError::1001") << reference;
    EXPECT_EQ(found.error().message(), "[Active Collection] The requested entity was not found") << reference;
  }
}

} // namespace active_collection_test
