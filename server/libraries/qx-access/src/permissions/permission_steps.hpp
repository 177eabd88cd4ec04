#pragma once
// The steps that the role permission services and the simple permission services share: the role a
// reference names, a permission read with its names, and the access-management check over the
// entity a permission or a membership is about.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/access/permission_services.hpp"
#include "qx/error.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"

namespace qx::access::permission_steps {

namespace asio = boost::asio;
using Db = tower::ApiConnection;

inline constexpr auto permissions_with_names =
    queries::relation<records::PermissionDBWithNames, objects::PermissionWithNamesColumns>();

// The role of the id ("~" and the id) or name, from "roles"; none is the "Role" not-found failure.
asio::awaitable<Result<records::RoleDB>> role_by_reference(Db& db, const objects::RoleIdName& reference);
// The role of the name, if any.
asio::awaitable<Result<std::optional<records::RoleDB>>> role_named(Db& db, const objects::RoleName& name);
// The permission with its names; none is the "Permission" not-found failure.
asio::awaitable<Result<records::PermissionDBWithNames>> permission_by_id(Db& db, const objects::PermissionId& id);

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
