#pragma once
// Request bodies of identity, access, projects and collections.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/permission_type.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/password.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/json.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects {
// clang-format off
#define QX_GRANT_TYPE(V) V(RefreshToken, "refresh_token", "refresh_token", "refreshtoken")
QX_TYPED_ENUM(GrantType, QX_GRANT_TYPE, "")
#undef QX_GRANT_TYPE
// clang-format on
} // namespace qx::objects

namespace qx::objects::dxo {
// A new user is enabled unless the body says otherwise.
template <> struct DefaultValue<UserEnabled> {
  static UserEnabled make() { return UserEnabled(true); }
};
} // namespace qx::objects::dxo

namespace qx::records {

// The dehydrated connection of a collection. On the wire a JSON string holding YAML, parsed while
// the body is read; any other JSON value is taken unchanged as the document.
struct ConnectionDocument {
  boost::json::value document;
  // The document as JSON: it holds no secret, those travel beside it.
  std::string debug() const;
  friend bool operator==(const ConnectionDocument&, const ConnectionDocument&) = default;
};
JsonResult<ConnectionDocument> read_json(const boost::json::value& json, std::type_identity<ConnectionDocument>);
void json_write(boost::json::value& out, const ConnectionDocument& value);

struct Login {
  UserName name;
  Password password;
};
QX_RECORD(Login, (name, password))

struct PasswordChange {
  UserName name;
  OldPassword old_password;
  NewPassword new_password;
};
QX_RECORD(PasswordChange, (name, old_password, new_password))

// The refresh form (application/x-www-form-urlencoded).
struct RefreshRequestX {
  GrantType grant_type;
  RefreshToken refresh_token;

  // The token never reaches a log: a debug form of the form shows it as "***".
  std::string debug() const;
};
QX_RECORD(RefreshRequestX, (grant_type, refresh_token))

struct UserCreate {
  UserName name;
  FullName full_name;
  std::optional<Email> email;
  Password password;
  UserEnabled enabled;
};
QX_RECORD(UserCreate, (name, full_name, email, password, enabled))
QX_RECORD_DEFAULTS(UserCreate, "enabled")

struct UserUpdate {
  std::optional<FullName> full_name;
  // Absent: unchanged; null: no e-mail.
  std::optional<std::optional<Email>> email;
  std::optional<Password> password;
  std::optional<UserEnabled> enabled;
};
QX_RECORD(UserUpdate, (full_name, email, password, enabled))

struct RoleCreate {
  RoleName name;
  Description description;
};
QX_RECORD(RoleCreate, (name, description))
QX_RECORD_DEFAULTS(RoleCreate, "description")

struct RoleUpdate {
  std::optional<RoleName> name;
  std::optional<Description> description;
};
QX_RECORD(RoleUpdate, (name, description))

struct PermissionCreate {
  PermissionType permission_type;
  std::optional<EntityName> entity_name;
};
QX_RECORD(PermissionCreate, (permission_type, entity_name))

struct SimplePermissionGrant {
  UserName user;
  SimplePermissionType permission;
  std::optional<ProjectIdName> project;
};
QX_RECORD(SimplePermissionGrant, (user, permission, project))

struct GroupCreate {
  GroupName name;
  Description description;
};
QX_RECORD(GroupCreate, (name, description))
QX_RECORD_DEFAULTS(GroupCreate, "description")

struct GroupUpdate {
  std::optional<GroupName> name;
  std::optional<Description> description;
};
QX_RECORD(GroupUpdate, (name, description))
// The array form gives both values, null for one left as it is.
QX_RECORD_MIN_LENGTH(GroupUpdate, 2)

struct ProjectCreate {
  ProjectName name;
  Description description;
  BasePath base_path;
};
QX_RECORD(ProjectCreate, (name, description, base_path))
QX_RECORD_DEFAULTS(ProjectCreate, "base_path")

struct ProjectUpdate {
  std::optional<ProjectName> name;
  std::optional<Description> description;
};
QX_RECORD(ProjectUpdate, (name, description))

struct CollectionCreate {
  CollectionName name;
  Description description;
  GroupName group;
  std::optional<BasePath> base_path;
  std::optional<ConnectionDocument> connection;
  std::optional<std::vector<KeyValue>> secrets;
  std::optional<std::vector<KeyValue>> vars;
};
QX_RECORD(CollectionCreate, (name, description, group, base_path, connection, secrets, vars))
QX_RECORD_DEFAULTS(CollectionCreate, "group")

struct CollectionUpdate {
  std::optional<CollectionName> name;
  std::optional<Description> description;
  // Absent: unchanged; null: no base path.
  std::optional<std::optional<BasePath>> base_path;
};
QX_RECORD(CollectionUpdate, (name, description, base_path))

struct ConnectionUpsert {
  std::optional<ConnectionDocument> connection;
  std::optional<std::vector<KeyValue>> secrets;
  std::optional<std::vector<KeyValue>> vars;

  // Secrets and variables through their redacting form.
  std::string debug() const;
};
QX_RECORD(ConnectionUpsert, (connection, secrets, vars))

} // namespace qx::records
