#pragma once
// The reads and writes of who holds which role (users_roles): whether a user holds a role, an
// assignment with the names of its user, role and adder, a page of a role's assignments, the user a
// role is given to, and the delete of an assignment. The insert of a new assignment is
// insert_user_role of access_writes. Each fails naming "User Role" (the user's read, "User"), so a
// caller never sees a row or a driver failure.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::objects {
class ListQueryParams;
} // namespace qx::objects

namespace qx::queries {

// The catalog's pools, which the user role services are built on.
using UserRolePool = database::ServingPool;

// "A User Role already exists for 'role_id' = '<role>', 'user_id' = '<user>'" when the user holds the
// role.
boost::asio::awaitable<Result<void>> assert_user_role_absent(CatalogConnection& db, const objects::RoleId& role,
                                                             const objects::UserId& user);

// "Could not find the requested User Role for ..." (the same pair) when the user does not hold it.
boost::asio::awaitable<Result<void>> assert_user_role_present(CatalogConnection& db, const objects::RoleId& role,
                                                              const objects::UserId& user);

// The assignment of the role to the user with its names; none is the "User Role" not-found.
boost::asio::awaitable<Result<records::UserRoleDBWithNames>>
read_user_role_with_names(CatalogConnection& db, const objects::RoleId& role, const objects::UserId& user);

// The assignment of the id with its names; none is the "User Role" not-found.
boost::asio::awaitable<Result<records::UserRoleDBWithNames>> read_user_role_with_names(CatalogConnection& db,
                                                                                       const objects::UserRoleId& id);

// The page of the role's assignments that the list query selects, in the page's order.
boost::asio::awaitable<Result<std::vector<records::UserRoleDBWithNames>>>
user_role_list_page(CatalogConnection& db, const objects::ListQueryParams& query, const objects::RoleId& role);

// The user of the name (never "~" and an id); none is the "User" not-found.
boost::asio::awaitable<Result<records::UserDB>> grantee_by_name(CatalogConnection& db, const objects::UserName& name);

// Deletes the assignment of the role to the user ("User Role").
boost::asio::awaitable<Result<void>> delete_user_role(CatalogConnection& db, const objects::RoleId& role,
                                                      const objects::UserId& user);

} // namespace qx::queries
