/*
 * Builds the SQL statements that read and change users, sessions, roles, grants, role assignments
 * and groups; running them is left to the caller. A read takes its columns and table from a
 * relation and turns its key into a condition, and where that can fail the error is returned
 * before any statement is built. Updates and deletes start from a builder that covers the whole
 * table, and the condition added here is what narrows it to the rows meant. Deleting a role, its
 * grants and its assignments are separate statements, each on one table.
 */
#include "qx/queries/access_statements.hpp"

#include <string>
#include <utility>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::queries {

namespace {

// Relations for the reads whose rows carry names as well. Being constexpr, they are ready before
// any dynamic initialisation, whichever source file starts first.
constexpr auto access_users_with_names = relation<records::UserDBWithNames, objects::UserWithNamesColumns>();
constexpr auto access_roles_with_names = relation<records::RoleDBWithNames, objects::RoleWithNamesColumns>();
constexpr auto access_user_roles_with_names =
    relation<records::UserRoleDBWithNames, objects::UserRoleWithNamesColumns>();

// The id columns of the access tables hold the id's text.
template <class Id> Sql access_id_is(std::string_view column, const Id& id) {
  // The in_place_type tag fixes the value as a string rather than leaving the choice to a
  // conversion. Unlike key_condition this yields a plain condition with no error to pass on, so it
  // can be used inside a chain of calls.
  return eq(Sql::ident(column), Sql::value(objects::SqlValue(std::in_place_type<std::string>, id.to_text())));
}

// Newest means the greatest id: no creation time is consulted, so the order rests on ids that sort
// by age. There is no condition or limit, so the result grows with the table.
template <class R> SqlStatement access_newest_first(const Relation<R>& relation) {
  Select select;
  select.columns(relation.columns).from(relation.name).order_by(Sql::ident("id"), Direction::Desc);
  return select.statement();
}

// Any one row of the key: an existence check.
template <class R, class K> Result<SqlStatement> access_first_by(const Relation<R>& relation, const K& key) {
  // Without an ORDER BY the database chooses which row comes back when several match. Use
  // access_newest_by where that choice matters.
  auto condition = QX_TRY(key_condition(relation, key));
  Select select;
  select.columns(relation.columns).from(relation.name).where(std::move(condition)).limit(1);
  return select.statement();
}

// Sorting before the limit makes the result definite: of several matching rows, the one with the
// greatest id is returned.
template <class R, class K> Result<SqlStatement> access_newest_by(const Relation<R>& relation, const K& key) {
  auto condition = QX_TRY(key_condition(relation, key));
  Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(std::move(condition))
      .order_by(Sql::ident("id"), Direction::Desc)
      .limit(1);
  return select.statement();
}

// Status and time of change are set together so that neither can be stored without the other. The
// update returned has no condition yet; each caller has to add one before taking the statement,
// since nothing here limits which sessions it touches.
Update access_session_status(objects::SessionStatus status, const objects::AtTime& at) {
  Update update = update_of<objects::SessionColumns>();
  update.set("status_change_on", field_sql_value(at)).set("status", key_sql_value(status));
  return update;
}

} // namespace

// ---- users ---------------------------------------------------------------------------------------

SqlStatement every_user() { return access_newest_first(relations::users); }

// The key's type, not a column name, tells key_condition what to compare, so passing a plain
// string would lose the choice of column.
Result<SqlStatement> first_user_named(const objects::UserName& name) { return access_first_by(relations::users, name); }

// A user row whose email is NULL, such as the one insert_system_user writes, can't match here.
Result<SqlStatement> first_user_with_email(const objects::Email& email) {
  return access_first_by(relations::users, email);
}

// There is no limit, so if several users share the name all of them are returned, greatest id
// first.
Result<SqlStatement> users_named(const objects::UserName& name) {
  const auto& users = relations::users;
  auto condition = QX_TRY(key_condition(users, name));
  Select select;
  select.columns(users.columns)
      .from(users.name)
      .where(std::move(condition))
      .order_by(Sql::ident("id"), Direction::Desc);
  return select.statement();
}

// The system flag is tested before the limit applies, so a system user can't hide an ordinary one.
// With a system user of id 7 and an ordinary user of id 5 under the same name, the row returned is
// 5; filtering after the limit would give nothing.
Result<SqlStatement> newest_non_system_user_named(const objects::UserName& name) {
  const auto& users = relations::users;
  auto condition = QX_TRY(key_condition(users, name));
  Select select;
  select.columns(users.columns)
      .from(users.name)
      .where(std::move(condition))
      .where(eq(Sql::ident("system"), Sql::value(objects::SqlValue(std::in_place_type<bool>, false))))
      .order_by(Sql::ident("id"), Direction::Desc)
      .limit(1);
  return select.statement();
}

// If the reference matches more than one user, the one with the greatest id is taken.
Result<SqlStatement> newest_user(const objects::UserIdName& reference) {
  return access_newest_by(relations::users, reference);
}

Result<SqlStatement> newest_user_with_names(const objects::UserIdName& reference) {
  return access_newest_by(access_users_with_names, reference);
}

Result<SqlStatement> newest_user_with_names(const objects::UserId& user) {
  return access_newest_by(access_users_with_names, user);
}

// Writes all eight columns on every call, whether or not they changed, so the changes must carry
// the current value of each column that is to stay as it is. The name and the system flag can't be
// changed this way.
Result<SqlStatement> update_user(const objects::UserId& user, const UserChanges& c) {
  Update update = update_of<objects::UserColumns>();
  update.set("full_name", field_sql_value(c.full_name))
      .set("email", field_sql_value(c.email))
      .set("modified_on", field_sql_value(c.modified_on))
      .set("modified_by_id", field_sql_value(c.modified_by_id))
      .set("password_hash", field_sql_value(c.password_hash))
      .set("password_set_on", field_sql_value(c.password_set_on))
      .set("password_must_change", field_sql_value(c.password_must_change))
      .set("enabled", field_sql_value(c.enabled))
      .where(access_id_is("id", user));
  return update.statement();
}

// Hash, time and flag change in one statement, so no reader sees the new hash with the old flag.
// Clearing the flag also matters for signing in: insert_session_of_unchanged_user inserts nothing
// while a password change is due. The modified_on and modified_by_id columns are left alone.
Result<SqlStatement> store_user_password(const objects::UserId& user, const objects::PasswordHash& hash,
                                         const objects::AtTime& at) {
  Update update = update_of<objects::UserColumns>();
  update.set("password_hash", key_sql_value(hash))
      .set("password_set_on", field_sql_value(at))
      .set("password_must_change", key_sql_value(objects::PasswordMustChange(false)))
      .where(access_id_is("id", user));
  return update.statement();
}

// Names the users table alone; the user's role assignments have their own statement,
// delete_assignments_of_user.
Result<SqlStatement> delete_user(const objects::UserId& user) {
  Delete target(relations::users.name);
  target.where(access_id_is("id", user));
  return target.statement();
}

// ---- sessions ------------------------------------------------------------------------------------

Result<SqlStatement> session_of_tokens(const objects::AccessTokenId& access, const objects::RefreshTokenId& refresh) {
  // Both ids have to match in the same row, so an access token id paired with the refresh token id
  // of another session finds nothing.
  const auto& sessions = relations::sessions;
  auto condition = QX_TRY(all_keys_condition(sessions, access, refresh));
  Select select;
  select.columns(sessions.columns)
      .from(sessions.name)
      .where(std::move(condition))
      .order_by(Sql::ident("access_token_id"), Direction::Desc);
  return select.statement();
}

// Takes in the user's sessions of every status, so one that had already ended gets the new status
// and a new time of change. Use end_active_sessions_of_user to leave those as they were.
Result<SqlStatement> set_status_of_user_sessions(const objects::UserId& user, objects::SessionStatus status,
                                                 const objects::AtTime& at) {
  Update update = access_session_status(status, at);
  update.where(access_id_is("user_id", user));
  return update.statement();
}

// The session's present status isn't tested, so repeating the call moves status_change_on again.
Result<SqlStatement> set_status_of_session(const objects::AccessTokenId& session, objects::SessionStatus status,
                                           const objects::AtTime& at) {
  Update update = access_session_status(status, at);
  update.where(access_id_is("access_token_id", session));
  return update.statement();
}

// The status is tested as the update runs, so sessions that have already ended keep their status
// and the time they got it. Once the sessions have left Active, a second run changes nothing.
Result<SqlStatement> end_active_sessions_of_user(const objects::UserId& user, objects::SessionStatus status,
                                                 const objects::AtTime& at) {
  Update update = access_session_status(status, at);
  update.where(access_id_is("user_id", user))
      .where(eq(Sql::ident("status"), Sql::value(key_sql_value(objects::SessionStatus::Active))));
  return update.statement();
}

// The comparison is strict: with a cutoff of 12:00:00, a session that expired at 11:59:59 goes and
// one that expires at 12:00:00 stays. Status plays no part.
Result<SqlStatement> delete_sessions_expired_before(const objects::AtTime& cutoff) {
  Delete target(relations::sessions.name);
  target.where(lt(Sql::ident("expires_on"), Sql::value(field_sql_value(cutoff))));
  return target.statement();
}

// ---- roles and grants ----------------------------------------------------------------------------

SqlStatement every_role() { return access_newest_first(relations::roles); }
SqlStatement every_permission() { return access_newest_first(relations::permissions); }

Result<SqlStatement> first_role_named(const objects::RoleName& name) { return access_first_by(relations::roles, name); }

// Ordered by id, unlike first_role_named, so the row is definite even when the reference matches
// several roles.
Result<SqlStatement> newest_role_with_names(const objects::RoleIdName& reference) {
  return access_newest_by(access_roles_with_names, reference);
}

Result<SqlStatement> newest_role_with_names(const objects::RoleId& role) {
  return access_newest_by(access_roles_with_names, role);
}

// Returns the open Select rather than a statement so that a caller can add conditions, as
// roles_with_names_of_user does. Taken as it is, it reads every role.
Select roles_with_names_newest_first() {
  Select select;
  select.columns(access_roles_with_names.columns)
      .from(access_roles_with_names.name)
      .order_by(Sql::ident("id"), Direction::Desc);
  return select;
}

// fixed_key_condition has no error to pass on, hence the bare statement as result. The rows come
// in no set order.
SqlStatement roles_of_project(const objects::ProjectId& project) {
  const auto& roles = relations::roles;
  Select select;
  select.columns(roles.columns).from(roles.name).where(fixed_key_condition("project_id", project));
  return select.statement();
}

// Completes an update such as role_update builds, which has no condition of its own. It is taken
// by value, so adding the condition doesn't alter a caller's copy.
Result<SqlStatement> update_role(Update changes, const objects::RoleId& role) {
  changes.where(access_id_is("id", role));
  return changes.statement();
}

Result<SqlStatement> delete_permission(const objects::PermissionId& permission) {
  return delete_permissions().where(access_id_is("id", permission)).statement();
}

// RETURNING hands back the grants actually deleted; a read made beforehand could miss one added in
// between. The columns and their order are those of permission_rows_of_role.
Result<SqlStatement> delete_grants_of_role(const objects::RoleId& role) {
  return delete_permissions()
      .where(access_id_is("role_id", role))
      .returning({"id", "role_id", "permission_type", "entity_type", "entity_id"})
      .statement();
}

Result<SqlStatement> delete_assignments_of_role(const objects::RoleId& role) {
  return delete_users_roles().where(access_id_is("role_id", role)).statement();
}

Result<SqlStatement> delete_role(const objects::RoleId& role) {
  return delete_roles().where(access_id_is("id", role)).statement();
}

// permission_rows_of_project and user_roles_of_project find their rows through the project's
// roles, so whatever is needed from them has to be read before this runs.
Result<SqlStatement> delete_roles_of_project(const objects::ProjectId& project) {
  return delete_roles().where(fixed_key_condition("project_id", project)).statement();
}

// ---- user roles ----------------------------------------------------------------------------------

SqlStatement every_user_role() { return access_newest_first(relations::users_roles); }

// A pair that isn't assigned gives a statement with no rows, not an error; an error here means
// that the condition couldn't be built.
Result<SqlStatement> first_user_role(const objects::RoleId& role, const objects::UserId& user) {
  const auto& user_roles = relations::users_roles;
  auto condition = QX_TRY(all_keys_condition(user_roles, role, user));
  Select select;
  select.columns(user_roles.columns).from(user_roles.name).where(std::move(condition)).limit(1);
  return select.statement();
}

// Has no limit, unlike first_user_role, so every assignment row of the pair is returned, in no set
// order.
Result<SqlStatement> user_roles_with_names(const objects::RoleId& role, const objects::UserId& user) {
  const auto& user_roles = access_user_roles_with_names;
  auto condition = QX_TRY(all_keys_condition(user_roles, role, user));
  Select select;
  select.columns(user_roles.columns).from(user_roles.name).where(std::move(condition));
  return select.statement();
}

Result<SqlStatement> user_roles_with_names_of_user(const objects::UserId& user) {
  const Live<records::UserRoleDBWithNames> live{access_user_roles_with_names};
  return live_statement(live, user);
}

// The assigned roles are matched with IN rather than a join, so a role appears once even if the
// user holds it through two assignment rows. The order, greatest id first, comes from the Select
// this starts from.
Result<SqlStatement> roles_with_names_of_user(const objects::UserId& user) {
  auto assigned = QX_TRY(key_condition(access_user_roles_with_names, user));
  Select role_ids;
  role_ids.column(Sql::ident("role_id")).from(access_user_roles_with_names.name).where(std::move(assigned));
  Select select = roles_with_names_newest_first();
  select.where(Sql::ident("id") + Sql(" IN ") + role_ids.sub());
  return select.statement();
}

Result<SqlStatement> delete_user_role(const objects::RoleId& role, const objects::UserId& user) {
  auto condition = QX_TRY(all_keys_condition(relations::users_roles, role, user));
  return delete_users_roles().where(std::move(condition)).statement();
}

Result<SqlStatement> delete_assignments_of_user(const objects::UserId& user) {
  return delete_users_roles().where(access_id_is("user_id", user)).statement();
}

// ---- groups --------------------------------------------------------------------------------------

Result<SqlStatement> first_group_named(const objects::GroupName& name) {
  return access_first_by(relations::groups, name);
}

// Each change's column value is an index into the names below, so 2 writes modified_on. The names
// must stay in the order of the enumerators, and a new enumerator needs its name added here, as
// index 4 would read past the end.
Result<SqlStatement> update_group(std::span<const GroupColumnChange> changes, const objects::GroupId& group) {
  static constexpr std::string_view columns[] = {"name", "description", "modified_on", "modified_by_id"};
  const auto& groups = relations::groups;
  Update update = update_of<objects::GroupColumns>();
  for (const GroupColumnChange& change : changes)
    update.set(columns[static_cast<std::size_t>(change.column)], change.value);
  auto condition = QX_TRY(key_condition(groups, group));
  update.where(std::move(condition));
  return update.statement();
}

// The condition comes from the groups relation rather than from access_id_is, which would bind the
// id as text.
Result<SqlStatement> delete_group(const objects::GroupId& group) {
  const auto& groups = relations::groups;
  auto condition = QX_TRY(key_condition(groups, group));
  Delete target(groups.name);
  target.where(std::move(condition));
  return target.statement();
}

} // namespace qx::queries
