#include "qx/authz/rbac/simple_mode.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "qx/authz/rbac/sql_source.hpp"

namespace qx::authz {
namespace {

using objects::RoleKind;

bool on_all(const PermissionRow& row) { return !row.entity_id || !entity_of_stored(*row.entity_id); }

struct Expected {
  std::string entity_type;
  std::string permission;
};

bool row_matches_expected(const PermissionRow& row, const Expected& e) {
  // Every entry of the sys_admin composition is on all entities.
  return row.entity_type == e.entity_type && row.permission_type == e.permission && on_all(row);
}

std::string expected_entity_text(const Expected& e) {
  if (e.entity_type == "project")
    return "project:__all__";
  return e.entity_type;
}

bool is_system(const PermissionRow& row) { return row.entity_type == "system"; }
bool is_specific_project(const PermissionRow& row) { return row.entity_type == "project" && !on_all(row); }

// A role's rows, in the order read.
using RoleRows = std::span<const PermissionRow* const>;

void sys_admin_reasons(const RoleSummary& role, RoleRows rows,
                       std::span<const std::pair<std::string, std::string>> extension_grants,
                       std::vector<std::string>& out) {
  std::vector<Expected> expected{{"system", "manage_access"},
                                 {"system", "create_projects"},
                                 {"system", "manage_roles"},
                                 {"project", "manage_project"}};
  for (const auto& [type, permission] : extension_grants)
    expected.push_back({type, permission});
  for (const auto* row : rows) {
    bool known =
        std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return row_matches_expected(*row, e); });
    if (!known)
      out.push_back("the 'sys_admin' role has been modified from its default composition: unexpected permission " +
                    row_display(*row));
  }
  for (const auto& e : expected) {
    bool present =
        std::any_of(rows.begin(), rows.end(), [&](const auto* row) { return row_matches_expected(*row, e); });
    if (!present)
      out.push_back(fmt::format("the 'sys_admin' role is missing its default permission ({}, {}); role '{}' no longer "
                                "matches its fixed composition",
                                expected_entity_text(e), e.permission, role.name));
  }
}

void per_project_reasons(const RoleSummary& role, std::string_view permission, RoleRows rows,
                         std::vector<std::string>& out) {
  int count = 0;
  for (const auto* row : rows) {
    if (is_system(*row))
      out.push_back(fmt::format("the per-project role '{}' holds a system permission {}; per-project roles must hold "
                                "only their single project permission",
                                role.name, row_display(*row)));
    else if (on_all(*row))
      out.push_back(fmt::format("the per-project role '{}' holds a wildcard permission {}; per-project roles must be "
                                "scoped to their own project",
                                role.name, row_display(*row)));
    else if (row->permission_type == permission)
      ++count;
    else
      out.push_back(fmt::format("the per-project role '{}' holds an unexpected project permission {} (expected only "
                                "'{}')",
                                role.name, row_display(*row), permission));
  }
  if (count != 1)
    out.push_back(fmt::format("the per-project role '{}' should hold exactly one '{}' permission on its project, but "
                              "holds {}",
                              role.name, permission, count));
}

} // namespace

std::string row_display(const PermissionRow& row) {
  std::string entity;
  if (row.entity_type == "system")
    entity = "system";
  else if (row.entity_type != "project")
    entity = row.entity_type;
  else if (on_all(row))
    entity = "project:__all__";
  else
    entity = "project:" + row.entity_id->to_text();
  return "(" + entity + ", " + row.permission_type + ")";
}

std::vector<std::string>
representability_reasons(std::span<const RoleSummary> roles, std::span<const PermissionRow> rows,
                         std::span<const std::pair<std::string, std::string>> extension_grants) {
  // The rows sorted by role, each role's in the order read, and where each role's begin: a catalog of
  // many projects holds hundreds of thousands of rows, a few per role.
  std::vector<const PermissionRow*> by_role;
  by_role.reserve(rows.size());
  for (const auto& row : rows)
    by_role.push_back(&row);
  std::stable_sort(by_role.begin(), by_role.end(),
                   [](const PermissionRow* a, const PermissionRow* b) { return a->role_id < b->role_id; });
  boost::unordered_flat_map<RoleId, std::pair<std::size_t, std::size_t>, std::hash<RoleId>> groups;
  for (std::size_t at = 0; at < by_role.size();) {
    std::size_t end = at + 1;
    while (end < by_role.size() && by_role[end]->role_id == by_role[at]->role_id)
      ++end;
    groups.emplace(by_role[at]->role_id, std::pair{at, end - at});
    at = end;
  }

  std::vector<std::string> out;
  for (const auto& role : roles) {
    auto it = groups.find(role.id);
    const RoleRows group =
        it == groups.end() ? RoleRows{} : RoleRows(by_role.data() + it->second.first, it->second.second);
    switch (role.kind) {
    case RoleKind::SysAdmin: sys_admin_reasons(role, group, extension_grants, out); break;
    case RoleKind::Default:
      for (const auto* row : group) {
        if (is_specific_project(*row))
          out.push_back(fmt::format("the 'default' role holds a specific-project permission {} on role '{}'; the "
                                    "Simple surface only allows system or project:__all__ rows on 'default'",
                                    row_display(*row), role.name));
        else if (is_system(*row) && row->permission_type != "create_projects")
          out.push_back(fmt::format("the 'default' role holds the system permission {} on role '{}', which the Simple "
                                    "surface cannot describe (only 'create_projects' is allowed on 'default')",
                                    row_display(*row), role.name));
      }
      break;
    case RoleKind::ProjectCreator:
      for (const auto* row : group)
        if (is_specific_project(*row))
          out.push_back(fmt::format("the system role 'project_creator' holds a specific-project permission {} on role "
                                    "'{}'; project access must flow through per-project roles",
                                    row_display(*row), role.name));
      break;
    case RoleKind::ProjectAdmin: per_project_reasons(role, "manage_project", group, out); break;
    case RoleKind::ProjectDev: per_project_reasons(role, "develop_project", group, out); break;
    case RoleKind::ProjectView: per_project_reasons(role, "view_project", group, out); break;
    case RoleKind::Custom:
      out.push_back(fmt::format("role '{}' is a custom role (kind=custom); Simple Security Mode has no concept of "
                                "custom roles",
                                role.name));
      break;
    }
  }
  return out;
}

asio::awaitable<Result<std::vector<std::string>>> simple_mode_reasons(queries::GrantConnection& conn,
                                                                      const RbacRegistry& registry) {
  QX_CO_TRY(auto roles, co_await queries::read_role_summaries(conn));
  QX_CO_TRY(auto rows, co_await queries::read_permission_rows(conn));
  co_return representability_reasons(roles, rows, registry.extension_grants());
}

} // namespace qx::authz
