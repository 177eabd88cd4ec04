// The statements of the access-table writes: every column in table order, every value bound in the
// form its type gives, absent values as NULL.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qx/queries/access_writes.hpp"

namespace access_writes_test {

namespace records = qx::records;

using namespace qx::queries;
using namespace qx::objects;
using qx::queries::Sql;
using Texts = std::vector<std::optional<std::string>>;

// Builds the INSERT, UPDATE and DELETE statements of the access tables and checks their SQL text
// and bound parameters; no database is involved. Each insert test fills a record, passes it to its
// builder and reads the parameters back as optional texts, where an absent value stands for NULL.
// The update and delete tests add their condition to the builder's object before asking it for the
// final statement. The ids and the time below are shared by the records.
const std::string user_text = "0000000000000000000u000010", admin_text = "00000000000000000000000004";
const UserId user = UserId::parse(user_text).value(), admin = UserId::parse(admin_text).value();
// Milliseconds since 1970: 1767225600000 is 2026-01-01 00:00:00 UTC, the date the session test
// looks for in its bound text.
const AtTime when = AtTime::from_millis(1767225600000LL).value();

TEST(AccessWrites, UserWithoutEmailBindsNull) {
  // The initialisers are positional, so their order is that of the parameters checked below: the
  // missing email is the fourth value and so params[3], the hash is params[8], the last flag
  // params[12].
  const records::UserDB row{user,
                            UserName::try_from("ana").value(),
                            FullName::try_from("Ana").value(),
                            std::nullopt,
                            when,
                            admin,
                            when,
                            admin,
                            PasswordHash::try_from("$argon2id$x").value(),
                            PasswordChangeTime(when.value()),
                            PasswordMustChange(true),
                            UserEnabled(true),
                            UserSystem(false)};
  auto statement = insert_user(row);
  ASSERT_TRUE(statement.has_value()) << statement.error().message();
  // Cut before " VALUES", so the comparison covers the table and its column list but not the
  // placeholders.
  EXPECT_EQ(statement->text.substr(0, statement->text.find(" VALUES")),
            R"(INSERT INTO "users" ("id", "name", "full_name", "email", "created_on", "created_by_id", )"
            R"("modified_on", "modified_by_id", "password_hash", "password_set_on", "password_must_change", )"
            R"("enabled", "system"))");
  const auto params = statement->param_texts();
  // Stops the test on a wrong count, since the indexes below go up to 12.
  ASSERT_EQ(params.size(), 13u);
  EXPECT_EQ(params[0], user_text);
  EXPECT_EQ(params[3], std::nullopt); // email
  EXPECT_EQ(params[8], "$argon2id$x");
  EXPECT_EQ(params[10], "true");
  EXPECT_EQ(params[12], "false");
}

TEST(AccessWrites, RoleAndSessionBindTheirCodes) {
  const records::RoleDB role{RoleId::parse("0000000000000000000q000010").value(),
                             RoleName::try_from("readers").value(),
                             Description::try_from("").value(),
                             when,
                             admin,
                             when,
                             admin,
                             RoleKind::Custom,
                             std::nullopt,
                             Fixed(false)};
  auto role_insert = insert_role(role);
  ASSERT_TRUE(role_insert.has_value());
  const auto role_params = role_insert->param_texts();
  ASSERT_EQ(role_params.size(), 10u);
  // The kind is bound as the text code() gives for it, so the expectation follows the enum's
  // mapping instead of repeating a literal.
  EXPECT_EQ(role_params[7], std::string(code(RoleKind::Custom)));
  EXPECT_EQ(role_params[8], std::nullopt); // project_id

  const records::SessionDB session{AccessTokenId::new_id(), RefreshTokenId::new_id(), user, when, when, when,
                                   SessionStatus::Active};
  auto session_insert = insert_session(session);
  ASSERT_TRUE(session_insert.has_value());
  const auto session_params = session_insert->param_texts();
  ASSERT_EQ(session_params.size(), 7u);
  ASSERT_TRUE(session_params[3].has_value());
  // Compares the date alone; how the time of day and the zone are written is left open.
  EXPECT_TRUE(session_params[3]->starts_with("2026-01-01")) << *session_params[3];
  EXPECT_EQ(session_params[6], std::string(code(SessionStatus::Active)));
}

TEST(AccessWrites, RoleUpdateSetsTheChangesInTheirOrder) {
  // Deliberately not the table's order, where name comes before description and modified_by_id: a
  // builder that sorted the changes would fail here.
  const std::vector<RoleChange> changes = {{RoleUpdateColumn::ModifiedById, SqlValue(admin_text)},
                                           {RoleUpdateColumn::Description, SqlValue(std::string("d"))},
                                           {RoleUpdateColumn::Name, SqlValue(std::string("n"))}};
  Update update = role_update(changes);
  // The condition's value is numbered after the SET values: three changes take $1 to $3, so the id
  // becomes $4.
  update.where(eq(Sql::ident("id"), Sql::value(std::string("r"))));
  auto statement = update.statement();
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->text,
            R"(UPDATE "roles" SET "modified_by_id" = $1, "description" = $2, "name" = $3 WHERE "id" = $4)");
}

TEST(AccessWrites, DeletesTargetTheirTableAndNeverRunWithoutACondition) {
  const std::vector<std::tuple<Delete, std::string, std::string>> cases = {
      {delete_permissions(), "permissions", R"(DELETE FROM "permissions" WHERE "id" = $1)"},
      {delete_users_roles(), "users_roles", R"(DELETE FROM "users_roles" WHERE "id" = $1)"},
      {delete_roles(), "roles", R"(DELETE FROM "roles" WHERE "id" = $1)"},
  };
  // Binds to a copy of each tuple, because the vector is const and where() changes the statement
  // object.
  for (auto [target, table, text] : cases) {
    // Asked for before a condition exists, the statement comes back as an error. The same object
    // must still work once where() has been called, so a refusal leaves nothing behind in it.
    auto refused = target.statement();
    ASSERT_FALSE(refused.has_value()) << table;
    EXPECT_EQ(refused.error().code(), "SqlError::5005");
    EXPECT_EQ(refused.error().message(),
              "[" + table +
                  "] Refusing to run a destructive operation with no WHERE clause; pass an explicit condition");
    target.where(eq(Sql::ident("id"), Sql::value(std::string("x"))));
    auto statement = target.statement();
    ASSERT_TRUE(statement.has_value()) << table;
    EXPECT_EQ(statement->text, text);
  }
}

} // namespace access_writes_test
