#pragma once
// The roles of the catalog as the role services read and write them: the newest role with the
// names of its creator and last modifier, by reference or by id, a page of the role list, a new
// custom role's row, the changed columns of a role, and a role's delete with its grants and
// assignments. Each runs its statements, decodes the rows and fails naming its entity, so a caller
// never sees a row or a driver failure.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/daos/grant_rows.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::objects {
class ListQueryParams;
} // namespace qx::objects

namespace qx::queries {

struct RoleChange;

// The pools the role services take their connections from.
using RolePool = database::ServingPool;

// The newest role of the id ("~" and the id) or name; none is the "Role" not-found.
boost::asio::awaitable<Result<records::RoleDBWithNames>> role_by_reference(CatalogConnection& db,
                                                                           const objects::RoleIdName& reference);

// The role of the id, as the connection's transaction sees it; none is the "Role" not-found.
boost::asio::awaitable<Result<records::RoleDBWithNames>> role_with_names(CatalogConnection& db,
                                                                         const objects::RoleId& role);

// The page that the list query selects, in the page's order.
boost::asio::awaitable<Result<std::vector<records::RoleDBWithNames>>>
role_list_page(CatalogConnection& db, const objects::ListQueryParams& query);

// The new role's row ("Role"); a taken name fails on the unique constraint of the name.
boost::asio::awaitable<Result<void>> write_new_role(CatalogConnection& db, const records::RoleDB& role);

// The changes, in their order, on the role ("Role").
boost::asio::awaitable<Result<void>> write_role_changes(CatalogConnection& db, const objects::RoleId& role,
                                                        std::span<const RoleChange> changes);

// The users who hold any of the roles, each once ("User Role").
boost::asio::awaitable<Result<std::vector<objects::UserId>>> members_of_roles(CatalogConnection& db,
                                                                              std::span<const objects::RoleId> roles);

// Roles deleted with their grants and assignments: the roles, the users who held any of them, and the
// grants' rows as they were deleted (id, role, permission, entity type and entity).
struct DeletedRoles {
  std::vector<objects::RoleId> roles;
  std::vector<objects::UserId> members;
  std::vector<PermissionRow> grants;
};

// Deletes the role's grants ("Permission") and appends their rows to `grants`.
boost::asio::awaitable<Result<void>> delete_role_grants(CatalogConnection& db, const objects::RoleId& role,
                                                        std::vector<PermissionRow>& grants);

// The role's grants ("Permission"), then its assignments ("User Role"), then its row ("Role").
boost::asio::awaitable<Result<DeletedRoles>> delete_role_rows(CatalogConnection& db, const objects::RoleId& role);

} // namespace qx::queries
