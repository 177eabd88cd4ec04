// The bindings of catalog writes: every column in table order with its value text.

#include <gtest/gtest.h>

#include "qx/objects/bindings.hpp"
#include "qx/records/rows/identity.hpp"

namespace bindings_test {

using namespace qx::objects;
using namespace qx::records;

const std::string id_a = "00000000000000000000000014";
const std::string id_b = "0000000000000000000000020s";

template <class T> T parsed(std::string_view text) { return T::parse(text).value(); }

std::vector<std::string> columns(const std::vector<Binding>& bindings) {
  std::vector<std::string> out;
  for (const auto& b : bindings)
    out.push_back(b.column);
  return out;
}

TEST(Bindings, RolesShowTextsQuotedAndAbsentValuesAsNull) {
  RoleDB role{parsed<RoleId>(id_a),
              RoleName::try_from("analysts").value(),
              Description::try_from("it's theirs").value(),
              AtTime::from_millis(1'700'000'000'000).value(),
              parsed<UserId>(id_b),
              AtTime::from_millis(1'700'000'000'000).value(),
              parsed<UserId>(id_b),
              RoleKind::ProjectDev,
              std::nullopt,
              Fixed(true)};
  std::vector<Binding> expected = {
      {"id", "'" + id_a + "'"},
      {"name", "'analysts'"},
      {"description", "'it's theirs'"},
      {"created_on", "null"},
      {"created_by_id", "'" + id_b + "'"},
      {"modified_on", "null"},
      {"modified_by_id", "'" + id_b + "'"},
      {"kind", "'project_dev'"},
      {"project_id", "null"},
      {"fixed", "true"},
  };
  EXPECT_EQ(record_bindings(role), expected);
  role.project_id = parsed<ProjectId>(id_a);
  EXPECT_EQ(record_bindings(role)[8], (Binding{"project_id", "'" + id_a + "'"}));
}

TEST(Bindings, SessionsShowNoTimesAndUsersFollowTheirColumns) {
  SessionDB session{parsed<AccessTokenId>(id_a),    parsed<RefreshTokenId>(id_b),   parsed<UserId>(id_a),
                    AtTime::from_millis(1).value(), AtTime::from_millis(2).value(), AtTime::from_millis(3).value(),
                    SessionStatus::Active};
  std::vector<Binding> expected = {{"access_token_id", "'" + id_a + "'"},
                                   {"refresh_token_id", "'" + id_b + "'"},
                                   {"user_id", "'" + id_a + "'"},
                                   {"created_on", "null"},
                                   {"expires_on", "null"},
                                   {"status_change_on", "null"},
                                   {"status", "'a'"}};
  EXPECT_EQ(record_bindings(session), expected);

  UserDB user{parsed<UserId>(id_a),
              UserName::try_from("ann").value(),
              FullName::try_from("Ann O'Neil").value(),
              std::nullopt,
              AtTime::from_millis(1).value(),
              parsed<UserId>(id_b),
              AtTime::from_millis(1).value(),
              parsed<UserId>(id_b),
              PasswordHash::from_stored("$argon2id$hash"),
              PasswordChangeTime::from_millis(1).value(),
              PasswordMustChange(false),
              UserEnabled(false),
              UserSystem(false)};
  std::vector<std::string> user_columns = {
      "id",          "name",           "full_name",     "email",           "created_on",           "created_by_id",
      "modified_on", "modified_by_id", "password_hash", "password_set_on", "password_must_change", "enabled",
      "system"};
  auto bindings = record_bindings(user);
  EXPECT_EQ(columns(bindings), user_columns);
  EXPECT_EQ(bindings[3], (Binding{"email", "null"}));
  EXPECT_EQ(bindings[2], (Binding{"full_name", "'Ann O'Neil'"}));
  EXPECT_EQ(bindings[11], (Binding{"enabled", "false"}));
}

} // namespace bindings_test
