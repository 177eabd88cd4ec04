#pragma once
// Catalog rows of users, roles, role assignments, sessions and projects.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

#define QX_USER_DB_MEMBERS                                                                                             \
  id, name, full_name, email, created_on, created_by_id, modified_on, modified_by_id, password_hash, password_set_on,  \
      password_must_change, enabled, system

#define QX_USER_DB_FIELDS                                                                                              \
  UserId id;                                                                                                           \
  UserName name;                                                                                                       \
  FullName full_name;                                                                                                  \
  std::optional<Email> email;                                                                                          \
  AtTime created_on;                                                                                                   \
  UserId created_by_id;                                                                                                \
  AtTime modified_on;                                                                                                  \
  UserId modified_by_id;                                                                                               \
  PasswordHash password_hash;                                                                                          \
  PasswordChangeTime password_set_on;                                                                                  \
  PasswordMustChange password_must_change;                                                                             \
  UserEnabled enabled;                                                                                                 \
  UserSystem system;

// A user of `users`.
struct UserDB {
  QX_USER_DB_FIELDS
};
QX_RECORD(UserDB, (QX_USER_DB_MEMBERS))

// A user of `users__with_names`.
struct UserDBWithNames {
  QX_USER_DB_FIELDS
  UserName created_by;
  UserName modified_by;
};
QX_RECORD(UserDBWithNames, (QX_USER_DB_MEMBERS, created_by, modified_by))

#undef QX_USER_DB_FIELDS
#undef QX_USER_DB_MEMBERS

#define QX_ROLE_DB_MEMBERS                                                                                             \
  id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind, project_id, fixed

#define QX_ROLE_DB_FIELDS                                                                                              \
  RoleId id;                                                                                                           \
  RoleName name;                                                                                                       \
  Description description;                                                                                             \
  AtTime created_on;                                                                                                   \
  UserId created_by_id;                                                                                                \
  AtTime modified_on;                                                                                                  \
  UserId modified_by_id;                                                                                               \
  RoleKind kind;                                                                                                       \
  std::optional<ProjectId> project_id;                                                                                 \
  Fixed fixed;

// A role of `roles`; the built-in system roles belong to no project.
struct RoleDB {
  QX_ROLE_DB_FIELDS
};
QX_RECORD(RoleDB, (QX_ROLE_DB_MEMBERS))

// A role of `roles__with_names`.
struct RoleDBWithNames {
  QX_ROLE_DB_FIELDS
  UserName created_by;
  UserName modified_by;
};
QX_RECORD(RoleDBWithNames, (QX_ROLE_DB_MEMBERS, created_by, modified_by))

#undef QX_ROLE_DB_FIELDS
#undef QX_ROLE_DB_MEMBERS

#define QX_USER_ROLE_DB_MEMBERS id, user_id, role_id, added_on, added_by_id, fixed

#define QX_USER_ROLE_DB_FIELDS                                                                                         \
  UserRoleId id;                                                                                                       \
  UserId user_id;                                                                                                      \
  RoleId role_id;                                                                                                      \
  AtTime added_on;                                                                                                     \
  UserId added_by_id;                                                                                                  \
  Fixed fixed;

// A role given to a user, from `users_roles`.
struct UserRoleDB {
  QX_USER_ROLE_DB_FIELDS
};
QX_RECORD(UserRoleDB, (QX_USER_ROLE_DB_MEMBERS))

// A role assignment of `users_roles__with_names`.
struct UserRoleDBWithNames {
  QX_USER_ROLE_DB_FIELDS
  UserName user;
  RoleName role;
  UserName added_by;
};
QX_RECORD(UserRoleDBWithNames, (QX_USER_ROLE_DB_MEMBERS, user, role, added_by))

#undef QX_USER_ROLE_DB_FIELDS
#undef QX_USER_ROLE_DB_MEMBERS

// The server-side state of one issued access token, from `sessions`.
struct SessionDB {
  AccessTokenId access_token_id;
  RefreshTokenId refresh_token_id;
  UserId user_id;
  AtTime created_on;
  AtTime expires_on;
  AtTime status_change_on;
  SessionStatus status;
};
QX_RECORD(SessionDB, (access_token_id, refresh_token_id, user_id, created_on, expires_on, status_change_on, status))

#define QX_PROJECT_DB_MEMBERS id, name, description, base_path, created_on, created_by_id, modified_on, modified_by_id

#define QX_PROJECT_DB_FIELDS                                                                                           \
  ProjectId id;                                                                                                        \
  ProjectName name;                                                                                                    \
  Description description;                                                                                             \
  BasePath base_path;                                                                                                  \
  AtTime created_on;                                                                                                   \
  UserId created_by_id;                                                                                                \
  AtTime modified_on;                                                                                                  \
  UserId modified_by_id;

// A project of `projects_active`.
struct ActiveProjectDB {
  QX_PROJECT_DB_FIELDS
};
QX_RECORD(ActiveProjectDB, (QX_PROJECT_DB_MEMBERS))

// A project of `projects__with_names`.
struct ActiveProjectDBWithNames {
  QX_PROJECT_DB_FIELDS
  UserName created_by;
  UserName modified_by;
};
QX_RECORD(ActiveProjectDBWithNames, (QX_PROJECT_DB_MEMBERS, created_by, modified_by))

// A project of `projects_resolved`, deleted or not.
struct ProjectDB {
  QX_PROJECT_DB_FIELDS
  TypedBool<"ProjectWhenDeleted"> deleted;
};
QX_RECORD(ProjectDB, (QX_PROJECT_DB_MEMBERS, deleted))

// A new row of `projects`.
struct ProjectCreateDB {
  QX_PROJECT_DB_FIELDS
  std::optional<ProjectName> name_when_deleted;
};
QX_RECORD(ProjectCreateDB, (QX_PROJECT_DB_MEMBERS, name_when_deleted))

#undef QX_PROJECT_DB_FIELDS
#undef QX_PROJECT_DB_MEMBERS

} // namespace qx::records
