#pragma once
// The reads of projects as the project services answer them: one active project with the names of
// its creator and last modifier, by reference or by id, and a page of the project list. Each runs its
// statement over projects__with_names, decodes the rows and fails naming "Active Project", so a
// caller never sees a row or a driver failure. Also the active project's own row, as the project
// services and the project layer of the routes find it.

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

using ProjectConnection = database::DomainConnection<database::Apiserver>;

// The active project of the id ("~" and the id) or name; none is the "Active Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDB>> active_project(ProjectConnection& db,
                                                                        const objects::ProjectIdName& reference);

// The same project, or none.
boost::asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(ProjectConnection& db, const objects::ProjectIdName& reference);

// The same on one connection of the read-only pool, without a transaction; a connection not had is
// "Active Project"'s failure.
boost::asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference);

// The active project that the reference ("~" and an id, or a name) names; none is the "Active
// Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDBWithNames>>
project_with_names(ProjectConnection& db, const objects::ProjectIdName& reference);

// The active project of the id, as the connection's transaction sees it; none is the "Active
// Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDBWithNames>> project_with_names(ProjectConnection& db,
                                                                                     const objects::ProjectId& project);

// The page that the list query selects, narrowed by the caller's own conditions, in the page's order.
boost::asio::awaitable<Result<std::vector<records::ActiveProjectDBWithNames>>>
project_list_page(ProjectConnection& db, const objects::ListQueryParams& query,
                  std::span<const objects::ListCondition> own);

} // namespace qx::queries
