/*
 * Holds the SQL texts that load grants, assignments and sessions for the permission cache and that
 * look up and insert fixed rows at start-up. Each function pairs a text with its parameters, which
 * are all strings and must be listed by placeholder number, whatever their order in the text.
 * Texts built with format take in only placeholders, never values. The column lists differ between
 * similar queries, so a reader of the rows has to match the one it uses.
 */
#include "qx/queries/authz_reads.hpp"

#include <utility>

#include <fmt/format.h>

namespace qx::queries {

namespace {

// A time bound as epoch milliseconds, at the placeholder.
std::string at_millis(std::string_view placeholder) {
  // The parameter is text, so it is cast to bigint before it multiplies the interval: "1500" gives
  // 1.5 seconds after the epoch. Text that isn't a whole number makes the statement fail in the
  // database.
  return fmt::format("(timestamptz 'epoch' + {}::bigint * interval '1 millisecond')", placeholder);
}

} // namespace

// ---- the permission cache ------------------------------------------------------------------------

TextStatement every_permission_row() {
  // The id only sets the order and isn't returned, unlike in the queries by project or by role.
  return {"SELECT role_id, permission_type, entity_type, entity_id FROM permissions ORDER BY id DESC", {}};
}

TextStatement every_user_role_row() { return {"SELECT user_id, role_id FROM users_roles ORDER BY id DESC", {}}; }

TextStatement every_role_summary() { return {"SELECT id, name, kind FROM roles ORDER BY id DESC", {}}; }

// A grant is tied to its project through its role. Roles with a NULL project_id, such as the fixed
// system role, never match.
TextStatement permission_rows_of_project(std::string project_id) {
  return {
      "SELECT id, role_id, permission_type, entity_type, entity_id FROM permissions WHERE role_id IN (SELECT id FROM "
      "roles WHERE project_id = $1) ORDER BY id DESC",
      {std::move(project_id)}};
}

// The text uses $2 before $1, but the values are bound by number, so the project id stays first.
TextStatement user_roles_of_project(std::string project_id, std::string user_id) {
  return {"SELECT user_id, role_id FROM users_roles WHERE user_id = $2 AND role_id IN (SELECT id FROM roles WHERE "
          "project_id = $1) ORDER BY id DESC",
          {std::move(project_id), std::move(user_id)}};
}

// IN returns each grant once, even if the user holds its role through two assignment rows.
TextStatement permission_rows_of_user(std::string user_id) {
  return {"SELECT role_id, permission_type, entity_type, entity_id FROM permissions WHERE role_id IN (SELECT role_id "
          "FROM users_roles WHERE user_id = $1) ORDER BY id DESC",
          {std::move(user_id)}};
}

TextStatement user_roles_of_user(std::string user_id) {
  return {"SELECT user_id, role_id FROM users_roles WHERE user_id = $1 ORDER BY id DESC", {std::move(user_id)}};
}

TextStatement permission_rows_of_role(std::string role_id) {
  return {"SELECT id, role_id, permission_type, entity_type, entity_id FROM permissions WHERE role_id = $1 ORDER BY "
          "id DESC",
          {std::move(role_id)}};
}

// The entity ids travel as one parameter in PostgreSQL's array form, such as {a,b}, so the text is
// the same for any number of them. Grants with a NULL entity_id are returned whatever the list
// holds: with {} they are the only ones left. EXISTS keeps each grant to one row.
TextStatement permission_rows_of_user_on(std::string user_id, std::string entity_ids) {
  return {"SELECT p.role_id, p.permission_type, p.entity_type, p.entity_id FROM permissions p WHERE "
          "(p.entity_id = ANY (CAST($2 AS text[])) OR p.entity_id IS NULL) AND EXISTS (SELECT 1 FROM users_roles ur "
          "WHERE ur.role_id = p.role_id AND ur.user_id = $1) ORDER BY p.id DESC",
          {std::move(user_id), std::move(entity_ids)}};
}

// Gives exactly one row, true or false. A user whose roles have no grants counts as false, just
// like a user without roles.
TextStatement permission_rows_held_by(std::string user_id) {
  return {"SELECT EXISTS (SELECT 1 FROM users_roles ur WHERE ur.user_id = $1 AND EXISTS (SELECT 1 FROM permissions p "
          "WHERE p.role_id = ur.role_id)) AS held",
          {std::move(user_id)}};
}

// Takes the ids as array text, as permission_rows_of_user_on does; {} gives no rows.
TextStatement permission_rows_of_roles(std::string role_ids) {
  return {
      "SELECT id, role_id, permission_type, entity_type, entity_id FROM permissions WHERE role_id = ANY (CAST($1 AS "
      "text[])) ORDER BY id DESC",
      {std::move(role_ids)}};
}

TextStatement user_roles_of_role(std::string role_id) {
  return {"SELECT user_id, role_id FROM users_roles WHERE role_id = $1 ORDER BY id DESC", {std::move(role_id)}};
}

// Returns those of the given ids that exist, in no set order, so an id absent from the result has
// no role.
TextStatement roles_among(std::string role_ids) {
  return {"SELECT id FROM roles WHERE id = ANY (CAST($1 AS text[]))", {std::move(role_ids)}};
}

// The user's enabled flag is read along with the session, so sessions of a disabled user are left
// out even though their own status is unchanged. Expiry isn't tested; expires_on is returned for
// the caller to judge.
TextStatement sessions_of_enabled_users(std::string status) {
  return {"SELECT s.access_token_id, s.refresh_token_id, s.user_id, s.created_on, s.expires_on, s.status_change_on, "
          "s.status, u.name AS user_name "
          "FROM sessions s JOIN users u ON u.id = s.user_id "
          "WHERE s.status = $1 AND u.enabled ORDER BY s.access_token_id DESC",
          {std::move(status)}};
}

// ---- start-up --------------------------------------------------------------------------------------

TextStatement grant_pairs_of_role(std::string role_id) {
  // The entity id is left out, so grants of one type on two entities give the same pair twice.
  return {"SELECT entity_type, permission_type FROM permissions WHERE role_id = $1", {std::move(role_id)}};
}

// There is no ON CONFLICT clause, so a grant already present isn't skipped; grant_pairs_of_role
// tells which pairs the role has.
TextStatement insert_fixed_grant(std::string id, std::string role_id, std::string permission_type,
                                 std::string entity_type, std::string any_entity_id, std::string granted_by_id,
                                 std::string at_ms) {
  return {fmt::format("INSERT INTO permissions (id, role_id, permission_type, entity_type, entity_id, granted_by_id, "
                      "granted_on, fixed) VALUES ($1, $2, $3, $4, $5, $6, {}, true)",
                      at_millis("$7")),
          {std::move(id), std::move(role_id), std::move(permission_type), std::move(entity_type),
           std::move(any_entity_id), std::move(granted_by_id), std::move(at_ms)}};
}

// The caller already knows the id; the answer is whether a row comes back. The next three lookups
// work the same way.
TextStatement role_of_id(std::string role_id) { return {"SELECT id FROM roles WHERE id = $1", {std::move(role_id)}}; }

TextStatement user_of_id(std::string user_id) { return {"SELECT id FROM users WHERE id = $1", {std::move(user_id)}}; }

TextStatement user_role_of(std::string user_id, std::string role_id) {
  return {"SELECT id FROM users_roles WHERE user_id = $1 AND role_id = $2", {std::move(user_id), std::move(role_id)}};
}

TextStatement session_of_access_token(std::string access_token_id) {
  return {"SELECT access_token_id FROM sessions WHERE access_token_id = $1", {std::move(access_token_id)}};
}

// Five values fill ten columns: {0} puts the same time in created_on and modified_on, and $5 is
// both creator and modifier.
TextStatement insert_fixed_system_role(std::string id, std::string name, std::string description, std::string at_ms,
                                       std::string by_id) {
  return {fmt::format("INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, "
                      "modified_by_id, kind, project_id, fixed) VALUES ($1, $2, $3, {0}, $5, {0}, $5, 'default', "
                      "NULL, true)",
                      at_millis("$4")),
          {std::move(id), std::move(name), std::move(description), std::move(at_ms), std::move(by_id)}};
}

// The password has its own time, $7, apart from the creation time in $4. Setting system to true
// makes newest_non_system_user_named pass over this user, and enabled with no password change due
// meets the flag tests of insert_session_of_unchanged_user.
TextStatement insert_system_user(std::string id, std::string name, std::string full_name, std::string at_ms,
                                 std::string by_id, std::string password_hash, std::string password_at_ms) {
  return {fmt::format("INSERT INTO users (id, name, full_name, email, created_on, created_by_id, modified_on, "
                      "modified_by_id, password_hash, password_set_on, password_must_change, enabled, system) VALUES "
                      "($1, $2, $3, NULL, {0}, $5, {0}, $5, $6, {1}, false, true, true)",
                      at_millis("$4"), at_millis("$7")),
          {std::move(id), std::move(name), std::move(full_name), std::move(at_ms), std::move(by_id),
           std::move(password_hash), std::move(password_at_ms)}};
}

TextStatement insert_fixed_user_role(std::string id, std::string user_id, std::string role_id, std::string at_ms,
                                     std::string by_id) {
  return {fmt::format("INSERT INTO users_roles (id, user_id, role_id, added_on, added_by_id, fixed) VALUES ($1, $2, "
                      "$3, {}, $5, true)",
                      at_millis("$4")),
          {std::move(id), std::move(user_id), std::move(role_id), std::move(at_ms), std::move(by_id)}};
}

// The status is the literal 'a', so sessions_of_enabled_users finds this session only when asked
// for that status. The three times are separate parameters, and their order in the list must
// follow $4 to $6.
TextStatement insert_active_session(std::string access_token_id, std::string refresh_token_id, std::string user_id,
                                    std::string created_ms, std::string expires_ms, std::string status_change_ms) {
  return {fmt::format("INSERT INTO sessions (access_token_id, refresh_token_id, user_id, created_on, expires_on, "
                      "status_change_on, status) VALUES ($1, $2, $3, {}, {}, {}, 'a')",
                      at_millis("$4"), at_millis("$5"), at_millis("$6")),
          {std::move(access_token_id), std::move(refresh_token_id), std::move(user_id), std::move(created_ms),
           std::move(expires_ms), std::move(status_change_ms)}};
}

} // namespace qx::queries
