#pragma once
// Whether the catalog's roles and permission rows can be shown on the flat surface of the "simple"
// security mode: the reasons they cannot, in a stable order; none means they can.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/registry.hpp"
#include "qx/objects/enums.hpp"
#include "qx/queries/daos/grants.hpp"

namespace qx::authz {

namespace asio = boost::asio;

using RoleSummary = queries::RoleSummary;

// "(system, manage_access)", "(project:__all__, view_project)", "(project:<id>, view_project)".
std::string row_display(const PermissionRow& row);

// Roles in catalog order; rows newest id first (they are grouped by role in that order).
std::vector<std::string>
representability_reasons(std::span<const RoleSummary> roles, std::span<const PermissionRow> rows,
                         std::span<const std::pair<std::string, std::string>> extension_grants);

// Reads roles and rows on the connection and judges them.
asio::awaitable<Result<std::vector<std::string>>> simple_mode_reasons(queries::GrantConnection& conn,
                                                                      const RbacRegistry& registry);

} // namespace qx::authz
