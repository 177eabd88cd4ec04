#pragma once
// The statements of the access layer's own reads and its start-up writes: the whole grant tables
// that the permission cache loads, the active sessions, and the agent's role, grants, user, membership
// and session that start-up makes sure of. Ids and times are bound as their text; a time is epoch
// milliseconds.

#include <string>

#include "qx/queries/text_statements.hpp"

namespace qx::queries {

// ---- the permission cache ------------------------------------------------------------------------

// Every permission (the columns a grant is made of: role, permission, entity type and entity), every
// user role (its user and role), and every role's id, name and kind, newest first. A catalog of many
// projects holds hundreds of thousands of rows, which the grant cache reads whole.
TextStatement every_permission_row();
TextStatement every_user_role_row();
TextStatement every_role_summary();
// What a project's creation adds to them, in the same columns and the permission's id: the permissions of
// the project's roles, newest first, and the creator's memberships of those roles, newest first.
TextStatement permission_rows_of_project(std::string project_id);
TextStatement user_roles_of_project(std::string project_id, std::string user_id);
// What a change of one user's memberships (or of the user) leaves for that user, in the same columns:
// the permissions of the roles the user holds, newest first, and the user's memberships, newest first.
TextStatement permission_rows_of_user(std::string user_id);
TextStatement user_roles_of_user(std::string user_id);
// What a change of one role's permissions leaves, in the same columns and the permission's id: the role's
// permissions, newest first, and its memberships, newest first. The same permissions of the roles (an
// array's text).
TextStatement permission_rows_of_role(std::string role_id);
TextStatement permission_rows_of_roles(std::string role_ids);
TextStatement user_roles_of_role(std::string role_id);
// What the user's roles grant on the entities (an array's text) or on every entity (no entity), in the
// same columns, newest first; and whether any role the user holds has permissions (`held`).
TextStatement permission_rows_of_user_on(std::string user_id, std::string entity_ids);
TextStatement permission_rows_held_by(std::string user_id);
// Which of the roles (an array's text) still exist, after their deletion was purged.
TextStatement roles_among(std::string role_ids);

// The sessions of the status whose user is enabled, with the user's name and the expiry in epoch
// milliseconds, newest first.
TextStatement sessions_of_enabled_users(std::string status);

// ---- start-up --------------------------------------------------------------------------------------

// The (entity type, permission) of every grant of the role.
TextStatement grant_pairs_of_role(std::string role_id);
// A fixed grant on every entity (`any_entity_id`), given by `granted_by_id` at `at_ms`.
TextStatement insert_fixed_grant(std::string id, std::string role_id, std::string permission_type,
                                 std::string entity_type, std::string any_entity_id, std::string granted_by_id,
                                 std::string at_ms);

// Whether the row exists: one row when it does.
TextStatement role_of_id(std::string role_id);
TextStatement user_of_id(std::string user_id);
TextStatement user_role_of(std::string user_id, std::string role_id);
TextStatement session_of_access_token(std::string access_token_id);

// A fixed default role of the system, created and modified by `by_id` at `at_ms`.
TextStatement insert_fixed_system_role(std::string id, std::string name, std::string description, std::string at_ms,
                                       std::string by_id);
// An enabled system user without an email whose password need not change.
TextStatement insert_system_user(std::string id, std::string name, std::string full_name, std::string at_ms,
                                 std::string by_id, std::string password_hash, std::string password_at_ms);
// A fixed membership.
TextStatement insert_fixed_user_role(std::string id, std::string user_id, std::string role_id, std::string at_ms,
                                     std::string by_id);
// An active session.
TextStatement insert_active_session(std::string access_token_id, std::string refresh_token_id, std::string user_id,
                                    std::string created_ms, std::string expires_ms, std::string status_change_ms);

} // namespace qx::queries
