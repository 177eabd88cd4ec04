// The steps and the store calls that give a role to a user and take it away, against an installed
// catalog: the new assignment's row, the existence checks with the pair in their messages, the
// assignment with its names, the guard of fixed assignments and the delete.

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/access/user_role_services.hpp"
#include "qx/access/user_role_steps.hpp"
#include "qx/database/pg.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace user_role_steps_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace steps = qx::access::user_role_steps;
namespace store = qx::queries;
using namespace qx::database;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using Db = DomainConnection<Apiserver>;

const std::string admin(qx::schema::admin_user_id);
// The role of the assignment that installation creates for the admin; the refusal message below
// shows it by the name sys_admin.
const std::string sys_admin_role = "00000000000000000000000008";
const std::string member_id = "000000000000000000000u0010";
const std::string team_id = "000000000000000000000r0010";

class UserRoleSteps : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("user_role_steps");
    // Positional values again: {0} is the member, {1} the admin as creator and modifier of both
    // rows, {2} the team role. No assignment is inserted, because the first test starts from a
    // pair that has none.
    catalog_.sql(fmt::format(
        "INSERT INTO users VALUES ('{0}', 'member', 'M', NULL, now(), '{1}', now(), '{1}', '-', now(), false, true, "
        "false);"
        "INSERT INTO roles VALUES ('{2}', 'team', '', now(), '{1}', now(), '{1}', 'custom', NULL, false);",
        member_id, admin, team_id));
  }

  // Runs the steps on one owner connection; every statement commits on its own.
  static void on_connection(asio::awaitable<void> (*steps)(Db&)) {
    // The steps come as a plain function pointer and are captured by value. The connection is
    // declared before the Db built on it, so it is destroyed after it.
    run_async([steps]() -> asio::awaitable<int> {
      std::unique_ptr<PgConnection> c = co_await catalog_.connect();
      Db db(*c);
      co_await steps(db);
      co_return 0;
    });
  }

  static inline qx::testing::TestCatalog catalog_;
};

RoleId role_of(const std::string& id) { return RoleId::parse(id).value(); }
UserId user_of(const std::string& id) { return UserId::parse(id).value(); }

// The steps build on one another: the pair is absent, is inserted, is read and checked as present,
// is deleted, and is absent again. Reordering them breaks the expectations, and the final delete
// leaves the catalog as it was found.
asio::awaitable<void> written_read_checked_and_deleted(Db& db) {
  const RoleId team = role_of(team_id);
  const UserId member = user_of(member_id);
  const auto requester = records::RequestContext::for_session(AccessTokenId::new_id(), user_of(admin));
  // Both existence checks end their messages with this text, the role named before the user, so
  // one string serves for the two.
  const std::string pair = fmt::format(" for 'role_id' = '{}', 'user_id' = '{}'", team_id, member_id);
  Result<void> present = co_await store::assert_user_role_present(db, team, member);
  EXPECT_FALSE(present);
  // An EXPECT does not stop the coroutine, and error() may only be read when the result holds one,
  // hence the test of the result before each look at its error.
  if (!present) {
    EXPECT_EQ(present.error().code(), "SqlError::1000");
    EXPECT_EQ(present.error().message(), "Could not find the requested User Role" + pair);
  }
  EXPECT_TRUE(co_await store::assert_user_role_absent(db, team, member));

  Result<qx::records::UserRoleDB> row = steps::build_user_role(team, member, requester);
  EXPECT_TRUE(row);
  if (!row)
    co_return;
  // The row is built without touching the database. A new assignment is not fixed, and its time
  // and author are taken from the request context, not from the database clock.
  EXPECT_FALSE(row->fixed.value());
  EXPECT_EQ(row->added_on.value(), requester.time);
  EXPECT_EQ(row->added_by_id, requester.user_id);
  EXPECT_TRUE(co_await store::insert_user_role(db, *row));

  // With the row in place the two checks have swapped roles: absence now fails, with its own code
  // SqlError::0001, where presence failed before with SqlError::1000.
  Result<void> absent = co_await store::assert_user_role_absent(db, team, member);
  EXPECT_FALSE(absent);
  if (!absent) {
    EXPECT_EQ(absent.error().code(), "SqlError::0001");
    EXPECT_EQ(absent.error().message(), "A User Role already exists" + pair);
  }
  EXPECT_TRUE(co_await store::assert_user_role_present(db, team, member));
  Result<qx::records::UserRoleDBWithNames> named = co_await store::read_user_role_with_names(db, team, member);
  EXPECT_TRUE(named);
  if (named) {
    // The id read back equals the one in the built row, so the insert stored that id and did not
    // make another.
    EXPECT_EQ(named->id, row->id);
    EXPECT_EQ((std::pair{named->user.str(), named->role.str()}),
              (std::pair<std::string, std::string>{"member", "team"}));
    EXPECT_EQ(named->added_by.str(), "admin");
    // Passes because the row was built with fixed set to false. The seeded assignment in the next
    // test covers the refusal.
    EXPECT_TRUE(steps::assert_user_role_not_fixed(*named));
  }

  EXPECT_TRUE(co_await store::delete_user_role(db, team, member));
  // Reading a deleted pair gives the general not-found message, without the pair that the
  // existence checks add.
  Result<qx::records::UserRoleDBWithNames> gone = co_await store::read_user_role_with_names(db, team, member);
  EXPECT_FALSE(gone);
  if (!gone) {
    EXPECT_EQ(gone.error().message(), "[User Role] The requested entity was not found");
  }
  EXPECT_TRUE(co_await store::assert_user_role_absent(db, team, member));
}

TEST_F(UserRoleSteps, AnAssignmentIsWrittenReadWithItsNamesCheckedAndDeleted) {
  on_connection(written_read_checked_and_deleted);
}

asio::awaitable<void> seeded_fixed_assignment_refused(Db& db) {
  // This row comes from the installation of the catalog, so the test needs no insert of its own.
  Result<qx::records::UserRoleDBWithNames> seeded =
      co_await store::read_user_role_with_names(db, role_of(sys_admin_role), user_of(admin));
  EXPECT_TRUE(seeded);
  if (!seeded)
    co_return;
  // The guard takes no connection: it decides from the row it is given, whose joined names also
  // fill the message.
  Result<void> refused = steps::assert_user_role_not_fixed(*seeded);
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().code(), "UserRoleError::0000");
    EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
    EXPECT_EQ(refused.error().message(),
              "The role [sys_admin] for user [admin] is a fixed user role and cannot be deleted");
  }
}

TEST_F(UserRoleSteps, FixedAssignmentsAreRefusedWithTheRoleAndTheUser) {
  on_connection(seeded_fixed_assignment_refused);
}

TEST(UserRoleErrors, SystemUsersAreNotAllowedAnyRole) {
  // The error is built directly, so this test needs neither the fixture nor a catalog.
  const qx::QxError error = qx::access::UserRoleError::cannot_grant_role_to_system_user("system");
  EXPECT_EQ(error.code(), "UserRoleError::2000");
  EXPECT_EQ(error.api_error(), qx::ApiError::NotAllowed);
  EXPECT_EQ(error.message(), "Roles cannot be granted to system user [system]");
}

} // namespace user_role_steps_test
