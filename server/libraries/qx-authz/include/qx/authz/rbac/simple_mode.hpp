#pragma once
// Whether the catalog's roles and permission rows can be shown on the flat surface of the "simple"
// security mode: the reasons they cannot, in a stable order; none means they can.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "qx/authz/rbac/registry.hpp"
#include "qx/objects/enums.hpp"
#include "qx/queries/daos/grants.hpp"

namespace qx::authz {

namespace asio = boost::asio;

using RoleSummary = queries::RoleSummary;

// "(system, manage_access)", "(project:__all__, view_project)", "(project:<id>, view_project)".
std::string row_display(const PermissionRow& row);

// Judges the rows of the roles one at a time: keeps every row of the roles it judges by all their rows,
// and of a per-project role only the count of its rows that are its own permission on one project and
// the rows that are not, so that what it holds grows with the faults, not with the catalog.
class RepresentabilityJudge {
public:
  // The roles in catalog order.
  explicit RepresentabilityJudge(std::vector<RoleSummary> roles);
  // A row, in the order read (newest id first); a row of no role given is left out.
  void add(const PermissionRow& row);
  // The reasons, role after role in their order.
  std::vector<std::string> reasons(std::span<const std::pair<std::string, std::string>> extension_grants) const;

private:
  struct Held {
    std::vector<PermissionRow> rows;
    int plain = 0;
  };
  std::vector<RoleSummary> roles_;
  std::vector<Held> held_; // by the role's position
  boost::unordered_flat_map<RoleId, std::size_t, std::hash<RoleId>> index_;
};

// Reads roles and rows on the connection and judges them.
asio::awaitable<Result<std::vector<std::string>>> simple_mode_reasons(queries::GrantConnection& conn,
                                                                      const RbacRegistry& registry);

} // namespace qx::authz
