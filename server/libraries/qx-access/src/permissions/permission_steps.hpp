#pragma once
// The steps that the role permission services and the simple permission services share: the
// access-management check over the entity a permission or a membership is about, and the project a
// stored permission is about.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/access/permission_services.hpp"
#include "qx/error.hpp"
#include "qx/queries/daos/permissions.hpp"

namespace qx::access::permission_steps {

namespace asio = boost::asio;
using Db = queries::CatalogConnection;

// The requester's own grants decide, whatever kind of caller it is: on one project, ManageAccess or
// ManageProject on it; otherwise ManageAccess.
asio::awaitable<Result<void>> require_access_management(authz::SqlRbacSource& source,
                                                        const records::RequestContext& requester,
                                                        const std::optional<objects::ProjectId>& project);

// The one project a stored permission is about: a "project" permission on a project's id; none for
// the system, other kinds and permissions on all entities.
std::optional<objects::ProjectId> permission_project(std::string_view entity_type,
                                                     const std::optional<objects::EntityId>& entity);

} // namespace qx::access::permission_steps
