#pragma once
// The statements of identity and access: users, sessions, roles and their grants, user roles and
// groups. Each reads or writes what its name says; every value is bound. A statement whose rows a
// lookup picks by a typed key fails only when the relation has no column of the key's type.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

// ---- users ---------------------------------------------------------------------------------------

// Every user, newest first.
SqlStatement every_user();
// Any one user of the name, system users included (the name check of a new user).
Result<SqlStatement> first_user_named(const objects::UserName& name);
// Any one user of the e-mail address.
Result<SqlStatement> first_user_with_email(const objects::Email& email);
// The users of the name, newest first (the sign-in and password change reads).
Result<SqlStatement> users_named(const objects::UserName& name);
// The newest user of the name that is not a system user (the grantee of a flat permission).
Result<SqlStatement> newest_non_system_user_named(const objects::UserName& name);
// The newest user of the id or name, from "users" or with the creator's and modifier's names.
Result<SqlStatement> newest_user(const objects::UserIdName& reference);
Result<SqlStatement> newest_user_with_names(const objects::UserIdName& reference);
Result<SqlStatement> newest_user_with_names(const objects::UserId& user);

// The eight columns a user update writes, all of them every time.
struct UserChanges {
  objects::FullName full_name;
  std::optional<objects::Email> email;
  objects::AtTime modified_on;
  objects::UserId modified_by_id;
  objects::PasswordHash password_hash;
  objects::PasswordChangeTime password_set_on;
  objects::PasswordMustChange password_must_change;
  objects::UserEnabled enabled;
};
Result<SqlStatement> update_user(const objects::UserId& user, const UserChanges& changes);
// The new hash and its time, and the must-change flag cleared; nothing else of the row.
Result<SqlStatement> store_user_password(const objects::UserId& user, const objects::PasswordHash& hash,
                                         const objects::AtTime& at);
Result<SqlStatement> delete_user(const objects::UserId& user);

// ---- sessions ------------------------------------------------------------------------------------

// The session of both tokens: a refresh token is only taken with the access token of its session.
Result<SqlStatement> session_of_tokens(const objects::AccessTokenId& access, const objects::RefreshTokenId& refresh);
// The status and its change time, on every session of the user or on the session of the token.
Result<SqlStatement> set_status_of_user_sessions(const objects::UserId& user, objects::SessionStatus status,
                                                 const objects::AtTime& at);
Result<SqlStatement> set_status_of_session(const objects::AccessTokenId& session, objects::SessionStatus status,
                                           const objects::AtTime& at);
// The same on the user's active sessions only.
Result<SqlStatement> end_active_sessions_of_user(const objects::UserId& user, objects::SessionStatus status,
                                                 const objects::AtTime& at);
// The sessions that expired before the cutoff.
Result<SqlStatement> delete_sessions_expired_before(const objects::AtTime& cutoff);

// ---- roles and grants ----------------------------------------------------------------------------

// Every role, every permission, newest first.
SqlStatement every_role();
SqlStatement every_permission();
// Any one role of the name.
Result<SqlStatement> first_role_named(const objects::RoleName& name);
// The newest role of the id or name, with its creator's and modifier's names.
Result<SqlStatement> newest_role_with_names(const objects::RoleIdName& reference);
Result<SqlStatement> newest_role_with_names(const objects::RoleId& role);
// The roles with their names, newest first; the key condition of a chunk of ids is added to it.
Select roles_with_names_newest_first();
// The roles of a project, fixed or custom.
SqlStatement roles_of_project(const objects::ProjectId& project);

// The SET of role_update (access_writes.hpp) on the role.
Result<SqlStatement> update_role(Update changes, const objects::RoleId& role);

Result<SqlStatement> delete_permission(const objects::PermissionId& permission);
// A role's grants, its assignments, the role itself, and every role of a project.
Result<SqlStatement> delete_grants_of_role(const objects::RoleId& role);
Result<SqlStatement> delete_assignments_of_role(const objects::RoleId& role);
Result<SqlStatement> delete_role(const objects::RoleId& role);
Result<SqlStatement> delete_roles_of_project(const objects::ProjectId& project);

// ---- user roles ----------------------------------------------------------------------------------

// Every user role, newest first.
SqlStatement every_user_role();
// Any one assignment of the role to the user.
Result<SqlStatement> first_user_role(const objects::RoleId& role, const objects::UserId& user);
// The assignments of the role to the user, with the user's, the role's and the adder's names.
Result<SqlStatement> user_roles_with_names(const objects::RoleId& role, const objects::UserId& user);
// Every assignment of the user, with the names, newest first.
Result<SqlStatement> user_roles_with_names_of_user(const objects::UserId& user);
// The roles of the user's assignments, with their names, role id descending: what a chunk of
// roles_with_names_newest_first reads for the assignments' role ids, without reading them first.
Result<SqlStatement> roles_with_names_of_user(const objects::UserId& user);
Result<SqlStatement> delete_user_role(const objects::RoleId& role, const objects::UserId& user);
Result<SqlStatement> delete_assignments_of_user(const objects::UserId& user);

// ---- groups --------------------------------------------------------------------------------------

// Any one group of the name (in the projects the connection sees).
Result<SqlStatement> first_group_named(const objects::GroupName& name);

enum class GroupColumn : std::uint8_t { Name, Description, ModifiedOn, ModifiedById };
struct GroupColumnChange {
  GroupColumn column;
  objects::SqlValue value;
};
// UPDATE "groups" SET the changes, in their order, on the group.
Result<SqlStatement> update_group(std::span<const GroupColumnChange> changes, const objects::GroupId& group);
Result<SqlStatement> delete_group(const objects::GroupId& group);

} // namespace qx::queries
