#pragma once
// The reads and writes of role permissions and of the flat permissions of the simple security mode:
// the role a permission belongs to, a permission with its names, a page of a role's permissions, the
// project a new permission names, the insert and the delete of a permission, the users and roles a
// flat grant resolves to, and the rows the flat listings derive their answers from. Each runs its
// statement and fails naming its entity ("Role", "Permission", "Active Project", "User", ...), so a
// caller never sees a row or a driver failure.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"

namespace qx::objects {
class ListQueryParams;
} // namespace qx::objects

namespace qx::queries {

// The catalog's pools, which the permission services are built on.
using PermissionPool = database::ServingPool;

// ---- role permissions ----------------------------------------------------------------------------

// The role of the id ("~" and the id) or name; none is the "Role" not-found.
boost::asio::awaitable<Result<records::RoleDB>> permission_role(CatalogConnection& db,
                                                                const objects::RoleIdName& reference);

// The permission with its names; none is the "Permission" not-found.
boost::asio::awaitable<Result<records::PermissionDBWithNames>> permission_with_names(CatalogConnection& db,
                                                                                     const objects::PermissionId& id);

// The page of the role's permissions, with their names, that the list query selects, in the page's
// order.
boost::asio::awaitable<Result<std::vector<records::PermissionDBWithNames>>>
permission_list_page(CatalogConnection& db, const objects::ListQueryParams& query, const objects::RoleId& role);

// The active project of the name a new permission is on; none is the "Active Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDB>> permission_project_named(CatalogConnection& db,
                                                                                  const objects::ProjectName& name);

// The permission's row; whatever the table refuses names "Permission".
boost::asio::awaitable<Result<void>> store_permission(CatalogConnection& db, const records::PermissionDB& permission);

// Deletes the permission ("Permission").
boost::asio::awaitable<Result<void>> delete_permission_row(CatalogConnection& db,
                                                           const objects::PermissionId& permission);

// ---- flat permissions ----------------------------------------------------------------------------

// The newest user of the name that is not a system user; none is the "User" not-found.
boost::asio::awaitable<Result<records::UserDB>> non_system_user_named(CatalogConnection& db,
                                                                      const objects::UserName& name);

// The first role of the name, if any ("Role").
boost::asio::awaitable<Result<std::optional<records::RoleDB>>> find_role_of_name(CatalogConnection& db,
                                                                                 const objects::RoleName& name);

// The role of the name; none is the "Role" not-found.
boost::asio::awaitable<Result<records::RoleDB>> role_of_name(CatalogConnection& db, const objects::RoleName& name);

// What a user's flat permissions derive from: every assignment, every role permission and every
// active project, each newest first, read in this order.
struct UserPermissionSources {
  std::vector<records::UserRoleDB> memberships;
  std::vector<records::PermissionDB> permissions;
  std::vector<records::ActiveProjectDB> projects;
};
boost::asio::awaitable<Result<UserPermissionSources>> user_permission_sources(CatalogConnection& db);

// What the access to a project derives from: every role permission, every role, every assignment
// and every user, each newest first, read in this order.
struct ProjectAccessSources {
  std::vector<records::PermissionDB> permissions;
  std::vector<records::RoleDB> roles;
  std::vector<records::UserRoleDB> memberships;
  std::vector<records::UserDB> users;
};
boost::asio::awaitable<Result<ProjectAccessSources>> project_access_sources(CatalogConnection& db);

} // namespace qx::queries
