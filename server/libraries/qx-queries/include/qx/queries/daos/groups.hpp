#pragma once
// The groups of a project as the group services read and write them: a group with the names of its
// creator and last modifier, by reference or by id, a page of the group list, the check that no
// group bears a name, a new group's row, the changed columns of a group and its delete. The
// connection's project scope confines each to the request's project. Each runs its statement,
// decodes the rows and fails naming "Group", so a caller never sees a row or a driver failure.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/collections.hpp"

namespace qx::objects {
class ListQueryParams;
} // namespace qx::objects

namespace qx::queries {

// The pools the group services take their connections from.
using GroupPool = database::ServingPool;

// The group of the id ("~" and the id) or the exact name; the project's row security hides other
// projects' groups, so theirs are the "Group" not-found too.
boost::asio::awaitable<Result<records::GroupDBWithNames>> group_by_reference(CatalogConnection& db,
                                                                             const objects::GroupIdName& reference);

// The group of the id, as the connection's transaction sees it; none is the "Group" not-found.
boost::asio::awaitable<Result<records::GroupDBWithNames>> group_with_names(CatalogConnection& db,
                                                                           const objects::GroupId& group);

// The page that the list query selects, in the page's order.
boost::asio::awaitable<Result<std::vector<records::GroupDBWithNames>>>
group_list_page(CatalogConnection& db, const objects::ListQueryParams& query);

// No group of the project bears the name: "A Group already exists for 'name' = '<name>'".
boost::asio::awaitable<Result<void>> assert_group_name_free(CatalogConnection& db, const objects::GroupName& name);

// The new group's row; its project is the connection's scope (the column's default). A taken name
// fails on the unique index.
boost::asio::awaitable<Result<void>> write_new_group(CatalogConnection& db, const records::GroupDB& group);

// The changes, in their order, on the group.
boost::asio::awaitable<Result<void>> write_group_changes(CatalogConnection& db, const objects::GroupId& group,
                                                         std::span<const GroupColumnChange> changes);

// The group's row.
boost::asio::awaitable<Result<void>> delete_group_row(CatalogConnection& db, const objects::GroupId& group);

} // namespace qx::queries
