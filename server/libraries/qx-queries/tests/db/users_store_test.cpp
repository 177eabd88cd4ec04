// The user store on an installed catalog: a write that meets a unique index the services check first
// (a second writer got there between the check and the write) fails naming the entity of its own
// statement, the membership after the user's row included.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/clock.hpp"
#include "qx/queries/daos/users.hpp"
#include "qx/records/builders.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "store_fixture.hpp"

namespace users_store_test {

namespace asio = boost::asio;
namespace records = qx::records;
using namespace qx::objects;
using Db = qx::queries::CatalogConnection;

// Makes a write collide with a row that is already there, in three places, and checks that the
// error names the entity of the statement that collided. The helpers build complete user and
// membership rows, which the cases pass to the store with one value chosen to clash. The cases
// count on rows the installed catalog brings, the admin user and its role among them. Each runs in
// a transaction that is rolled back, so they share one catalog and may run in any order.
const UserId admin = UserId::parse(qx::schema::admin_user_id).value();
const RoleId sys_admin_role = RoleId::parse("00000000000000000000000008").value();
const RoleId default_role = RoleId::parse("0000000000000000000000000g").value();

class UserStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() { catalog_ = qx::testing::TestCatalog::installed("users_store"); }

  // Runs the work on a connection of its own, inside a transaction that is rolled back.
  static qx::Result<void> in_transaction(const std::function<asio::awaitable<qx::Result<void>>(Db&)>& work) {
    return qx::queries::testing::in_rolled_back_transaction(catalog_, work);
  }

  static inline qx::testing::TestCatalog catalog_;
};

// The id is not set here; callers read it from the built row to tie a membership to the same user.
records::UserDB user_named(const std::string& name) {
  const auto now = unique_utc_now();
  const AtTime at(now);
  records::UserDBBuilder builder;
  builder.set(&records::UserDB::name, UserName::try_from(name).value());
  builder.set(&records::UserDB::full_name, FullName::try_from("Someone").value());
  // No address, so a new user can clash by its name but not by its email.
  builder.set(&records::UserDB::email, std::optional<Email>());
  builder.set(&records::UserDB::created_on, at);
  builder.set(&records::UserDB::created_by_id, admin);
  builder.set(&records::UserDB::modified_on, at);
  builder.set(&records::UserDB::modified_by_id, admin);
  builder.set(&records::UserDB::password_hash, PasswordHash::from_stored("-"));
  builder.set(&records::UserDB::password_set_on, PasswordChangeTime(now));
  builder.set(&records::UserDB::password_must_change, PasswordMustChange(true));
  builder.set(&records::UserDB::enabled, UserEnabled(true));
  return builder.build().value();
}

records::UserRoleDB membership(const UserId& user, const RoleId& role) {
  records::UserRoleDBBuilder builder;
  builder.set(&records::UserRoleDB::user_id, user);
  builder.set(&records::UserRoleDB::role_id, role);
  builder.set(&records::UserRoleDB::added_on, AtTime(unique_utc_now()));
  builder.set(&records::UserRoleDB::added_by_id, admin);
  builder.set(&records::UserRoleDB::fixed, Fixed(true));
  return builder.build().value();
}

TEST_F(UserStore, AWriteThatMeetsAUniqueIndexFailsNamingItsOwnStatementsEntity) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<qx::Result<void>>(Db&)> write;
    std::string entity;
  };
  const std::vector<Case> cases = {
      {"a new user of a taken name",
       [](Db& db) -> asio::awaitable<qx::Result<void>> {
         // The name is taken, so the user's own insert fails; the membership carries the new
         // user's id and has nothing to clash with.
         const records::UserDB user = user_named("admin");
         co_return co_await qx::queries::write_new_user(db, user, membership(user.id, default_role));
       },
       "User"},
      {"a membership the user's row is followed by",
       [](Db& db) -> asio::awaitable<qx::Result<void>> {
         // The name is free and the user's row goes in. The membership is for the admin instead of
         // the newcomer, a pair that already exists, so the second statement is the one that
         // fails.
         co_return co_await qx::queries::write_new_user(db, user_named("newcomer"), membership(admin, sys_admin_role));
       },
       "User Role"},
      {"an address another user holds",
       [](Db& db) -> asio::awaitable<qx::Result<void>> {
         const records::UserDB user = user_named("holder");
         // Setup for the update. If it failed, the error would begin with another entity than
         // "User Update", so it could not pass for the expected one.
         QX_CO_CHECK(co_await qx::queries::write_new_user(db, user, membership(user.id, default_role)));
         // Filled by position, so the values must follow the members' order. Apart from the
         // address and the change's time and author, they repeat the user's row.
         const qx::queries::UserChanges changes{
             user.full_name,     Email::from_stored("-"), AtTime(unique_utc_now()),  admin,
             user.password_hash, user.password_set_on,    user.password_must_change, user.enabled};
         co_return co_await qx::queries::write_user_changes(db, user.id, changes);
       },
       "User Update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qx::Result<void> written = in_transaction(c.write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), "SqlError::0002");
    // The closing bracket belongs to the check: without it "User" would also match an error of
    // "User Role" or "User Update".
    EXPECT_TRUE(written.error().message().starts_with("[" + c.entity + "] A record with this value already exists"))
        << written.error().message();
  }
}

} // namespace users_store_test
