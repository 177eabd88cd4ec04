// The statements of identity and access: which rows each reads or writes, in which order, what it
// binds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_statement_cases.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"

namespace access_statements_test {

using namespace qx::queries;
using namespace qx::objects;
using named_statement_cases::named;
using named_statement_cases::NamedCase;

// The letter near the end of a text tells the ids apart in the expected binds: a statement that
// bound the role (q) where the user (u) belongs would differ from its case.
const std::string user_text = "0000000000000000000u000010", admin_text = "00000000000000000000000004",
                  role_text = "0000000000000000000q000010", project_text = "0000000000000000000p000010",
                  group_text = "0000000000000000000g000010";
// Constants of one file are initialized in the order they are written, so the texts above must
// stay ahead of the ids parsed from them.
const UserId user = UserId::parse(user_text).value(), admin = UserId::parse(admin_text).value();
const RoleId role = RoleId::parse(role_text).value();
const ProjectId project = ProjectId::parse(project_text).value();
const GroupId group = GroupId::parse(group_text).value();
const UserName ana = UserName::try_from("ana").value();
// 1767225600000 ms is 20454 days of 86400 s after the epoch, midnight UTC on 1 January 2026, so
// the cases that bind this time expect "2026-01-01 00:00:00.000+00".
const AtTime when = AtTime::from_millis(1767225600000LL).value();

class AccessStatements : public ::testing::TestWithParam<NamedCase> {};

// One body serves all the cases: gtest runs it once for each element of cases(), so one wrong
// statement fails under its own name and the others still run.
TEST_P(AccessStatements, ReadOrWriteWhatTheirNamesSay) { named_statement_cases::expect_named(GetParam()); }

// Each case holds its name, the statement built, the expected text and the expected binds, where
// the first bind belongs to $1, the second to $2 and so on. The … stands where a SELECT has its
// column list, so a case says nothing of which columns are read.
std::vector<NamedCase> cases() {
  std::vector<NamedCase> out;
  out.push_back(named("every_user", every_user(), R"(SELECT … FROM "users" ORDER BY "id" DESC)", {}));
  // Without an ORDER BY, the database may return any one of several users with this name. The
  // limit is a bind too, sent as "1" and cast to int8.
  out.push_back(named("first_user_named", first_user_named(ana),
                      R"(SELECT … FROM "users" WHERE "name" = $1 LIMIT $2::int8)", {"ana", "1"}));
  out.push_back(
      named("users_named", users_named(ana), R"(SELECT … FROM "users" WHERE "name" = $1 ORDER BY "id" DESC)", {"ana"}));
  // The system filter applies before the LIMIT, so a system user with a higher id does not hide
  // the newest ordinary one.
  out.push_back(
      named("newest_non_system_user_named", newest_non_system_user_named(ana),
            R"(SELECT … FROM "users" WHERE "name" = $1 AND "system" = $2::boolean ORDER BY "id" DESC LIMIT $3::int8)",
            {"ana", "false", "1"}));
  // UserIdName carries an id or a name, and what it carries picks the column of the WHERE: "id"
  // here, "name" in the next case. The rest of the statement is the same.
  out.push_back(named("newest_user_by_id", newest_user(UserIdName(user)),
                      R"(SELECT … FROM "users" WHERE "id" = $1 ORDER BY "id" DESC LIMIT $2::int8)",
                      {"0000000000000000000u000010", "1"}));
  out.push_back(named("newest_user_by_name", newest_user(UserIdName(ana)),
                      R"(SELECT … FROM "users" WHERE "name" = $1 ORDER BY "id" DESC LIMIT $2::int8)", {"ana", "1"}));
  out.push_back(named("newest_user_with_names", newest_user_with_names(user),
                      R"(SELECT … FROM "users__with_names" WHERE "id" = $1 ORDER BY "id" DESC LIMIT $2::int8)",
                      {"0000000000000000000u000010", "1"}));
  // The initializers go by position, in the order of the SET columns expected below. The empty
  // second one is the email.
  const UserChanges changes{FullName::try_from("Ana").value(),
                            std::nullopt,
                            when,
                            admin,
                            PasswordHash::try_from("$argon2id$x").value(),
                            PasswordChangeTime(when.value()),
                            PasswordMustChange(true),
                            UserEnabled(false)};
  // An empty email still takes its place as $2 and binds null, so the update clears the column
  // rather than leaving it as it was. The eight SET values come first, which makes the id $9.
  out.push_back(named(
      "update_user", update_user(user, changes),
      R"(UPDATE "users" SET "full_name" = $1, "email" = $2, "modified_on" = $3::timestamptz, "modified_by_id" = $4, "password_hash" = $5, "password_set_on" = $6::timestamptz, "password_must_change" = $7::boolean, "enabled" = $8::boolean WHERE "id" = $9)",
      {"Ana", std::nullopt, "2026-01-01 00:00:00.000+00", "00000000000000000000000004", "$argon2id$x",
       "2026-01-01 00:00:00.000+00", "true", "false", "0000000000000000000u000010"}));
  // Storing a password also binds false for "password_must_change", so an earlier demand to change
  // it ends with the same statement.
  out.push_back(named(
      "store_user_password", store_user_password(user, PasswordHash::try_from("$h").value(), when),
      R"(UPDATE "users" SET "password_hash" = $1, "password_set_on" = $2::timestamptz, "password_must_change" = $3::boolean WHERE "id" = $4)",
      {"$h", "2026-01-01 00:00:00.000+00", "false", "0000000000000000000u000010"}));
  out.push_back(named("delete_user", delete_user(user), R"(DELETE FROM "users" WHERE "id" = $1)",
                      {"0000000000000000000u000010"}));
  const AccessTokenId access = AccessTokenId::parse("0000000000000000000a000010").value();
  const RefreshTokenId refresh = RefreshTokenId::parse("0000000000000000000r000010").value();
  // Both tokens must be on the same row: an access token paired with the refresh token of another
  // session finds nothing.
  out.push_back(named(
      "session_of_tokens", session_of_tokens(access, refresh),
      R"(SELECT … FROM "sessions" WHERE "access_token_id" = $1 AND "refresh_token_id" = $2 ORDER BY "access_token_id" DESC)",
      {"0000000000000000000a000010", "0000000000000000000r000010"}));
  // There is no condition on the present status, so sessions that had already ended get the new
  // status and time as well.
  out.push_back(named(
      "set_status_of_user_sessions", set_status_of_user_sessions(user, SessionStatus::InactivePasswordChange, when),
      R"(UPDATE "sessions" SET "status_change_on" = $1::timestamptz, "status" = $2 WHERE "user_id" = $3)",
      {"2026-01-01 00:00:00.000+00", "i_pc", "0000000000000000000u000010"}));
  out.push_back(
      named("set_status_of_session", set_status_of_session(access, SessionStatus::InactiveLogout, when),
            R"(UPDATE "sessions" SET "status_change_on" = $1::timestamptz, "status" = $2 WHERE "access_token_id" = $3)",
            {"2026-01-01 00:00:00.000+00", "i_l", "0000000000000000000a000010"}));
  // The last condition, bound as "a", limits the update to active sessions: one that ended earlier
  // keeps its status and the time it changed.
  out.push_back(named(
      "end_active_sessions_of_user", end_active_sessions_of_user(user, SessionStatus::InactiveUserDisabled, when),
      R"(UPDATE "sessions" SET "status_change_on" = $1::timestamptz, "status" = $2 WHERE "user_id" = $3 AND "status" = $4)",
      {"2026-01-01 00:00:00.000+00", "i_ud", "0000000000000000000u000010", "a"}));
  // The comparison is strict, so a session that expires exactly at the given time stays.
  out.push_back(named("delete_sessions_expired_before", delete_sessions_expired_before(when),
                      R"(DELETE FROM "sessions" WHERE "expires_on" < $1::timestamptz)",
                      {"2026-01-01 00:00:00.000+00"}));
  out.push_back(named("every_role", every_role(), R"(SELECT … FROM "roles" ORDER BY "id" DESC)", {}));
  out.push_back(named("every_permission", every_permission(), R"(SELECT … FROM "permissions" ORDER BY "id" DESC)", {}));
  out.push_back(named("first_role_named", first_role_named(RoleName::try_from("p_admin").value()),
                      R"(SELECT … FROM "roles" WHERE "name" = $1 LIMIT $2::int8)", {"p_admin", "1"}));
  out.push_back(named("newest_role_with_names", newest_role_with_names(role),
                      R"(SELECT … FROM "roles__with_names" WHERE "id" = $1 ORDER BY "id" DESC LIMIT $2::int8)",
                      {"0000000000000000000q000010", "1"}));
  out.push_back(named("roles_with_names_newest_first", roles_with_names_newest_first().statement(),
                      R"(SELECT … FROM "roles__with_names" ORDER BY "id" DESC)", {}));
  out.push_back(named("roles_of_project", roles_of_project(project), R"(SELECT … FROM "roles" WHERE "project_id" = $1)",
                      {"0000000000000000000p000010"}));
  // Only the columns listed are set, numbered in the order of the list: the name is $1, the
  // modifier $2, and the id of the WHERE follows as $3.
  const std::vector<RoleChange> role_changes = {{RoleUpdateColumn::Name, SqlValue(std::string("n"))},
                                                {RoleUpdateColumn::ModifiedById, SqlValue(admin_text)}};
  out.push_back(named("update_role", update_role(role_update(role_changes), role),
                      R"(UPDATE "roles" SET "name" = $1, "modified_by_id" = $2 WHERE "id" = $3)",
                      {"n", "00000000000000000000000004", "0000000000000000000q000010"}));
  // The permission's id is parsed from the role's text, which is why a q id is expected here.
  out.push_back(named("delete_permission", delete_permission(PermissionId::parse(role_text).value()),
                      R"(DELETE FROM "permissions" WHERE "id" = $1)", {"0000000000000000000q000010"}));
  // RETURNING hands the caller the grants just removed, with no read beforehand. Its columns are
  // written out, so a change to them shows here.
  out.push_back(named(
      "delete_grants_of_role", delete_grants_of_role(role),
      R"(DELETE FROM "permissions" WHERE "role_id" = $1 RETURNING "id", "role_id", "permission_type", "entity_type", "entity_id")",
      {"0000000000000000000q000010"}));
  out.push_back(named("delete_assignments_of_role", delete_assignments_of_role(role),
                      R"(DELETE FROM "users_roles" WHERE "role_id" = $1)", {"0000000000000000000q000010"}));
  out.push_back(named("delete_role", delete_role(role), R"(DELETE FROM "roles" WHERE "id" = $1)",
                      {"0000000000000000000q000010"}));
  // This removes the roles alone: grants and assignments are deleted by role, in the statements
  // above, which need the role ids that roles_of_project can still read before this runs.
  out.push_back(named("delete_roles_of_project", delete_roles_of_project(project),
                      R"(DELETE FROM "roles" WHERE "project_id" = $1)", {"0000000000000000000p000010"}));
  out.push_back(named("every_user_role", every_user_role(), R"(SELECT … FROM "users_roles" ORDER BY "id" DESC)", {}));
  out.push_back(named("first_user_role", first_user_role(role, user),
                      R"(SELECT … FROM "users_roles" WHERE "role_id" = $1 AND "user_id" = $2 LIMIT $3::int8)",
                      {"0000000000000000000q000010", "0000000000000000000u000010", "1"}));
  out.push_back(named("user_roles_with_names", user_roles_with_names(role, user),
                      R"(SELECT … FROM "users_roles__with_names" WHERE "role_id" = $1 AND "user_id" = $2)",
                      {"0000000000000000000q000010", "0000000000000000000u000010"}));
  out.push_back(named("user_roles_with_names_of_user", user_roles_with_names_of_user(user),
                      R"(SELECT … FROM "users_roles__with_names" WHERE "user_id" = $1 ORDER BY "id" DESC)",
                      {"0000000000000000000u000010"}));
  // Both conditions are needed to take one role from one user; with "user_id" alone the statement
  // would be the next one, which removes all the user's assignments.
  out.push_back(named("delete_user_role", delete_user_role(role, user),
                      R"(DELETE FROM "users_roles" WHERE "role_id" = $1 AND "user_id" = $2)",
                      {"0000000000000000000q000010", "0000000000000000000u000010"}));
  out.push_back(named("delete_assignments_of_user", delete_assignments_of_user(user),
                      R"(DELETE FROM "users_roles" WHERE "user_id" = $1)", {"0000000000000000000u000010"}));
  out.push_back(named("first_group_named", first_group_named(GroupName::try_from("g").value()),
                      R"(SELECT … FROM "groups" WHERE "name" = $1 LIMIT $2::int8)", {"g", "1"}));
  // The values are given as strings, so "modified_on" is set from a plain $2, where update_user,
  // given a time, has a ::timestamptz cast.
  const std::vector<GroupColumnChange> group_changes = {{GroupColumn::Description, SqlValue(std::string("d"))},
                                                        {GroupColumn::ModifiedOn, SqlValue(std::string("t"))}};
  out.push_back(named("update_group", update_group(group_changes, group),
                      R"(UPDATE "groups" SET "description" = $1, "modified_on" = $2 WHERE "id" = $3)",
                      {"d", "t", "0000000000000000000g000010"}));
  out.push_back(named("delete_group", delete_group(group), R"(DELETE FROM "groups" WHERE "id" = $1)",
                      {"0000000000000000000g000010"}));
  return out;
}

// gtest calls cases() when it is initialized in main, after the constants above are set. The names
// from case_name become part of the test names, so they must be unique, with letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Named, AccessStatements, ::testing::ValuesIn(cases()), named_statement_cases::case_name);

} // namespace access_statements_test
