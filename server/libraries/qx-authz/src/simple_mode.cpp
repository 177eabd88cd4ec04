/*
 * Decides whether the stored roles fit the simple mode, and lists a readable reason for each thing
 * that does not. simple_mode_reasons reads the role summaries, builds a RepresentabilityJudge from
 * them, feeds it the permission rows one by one and then asks for the reasons; an empty list means
 * that everything fits. The judge must know the roles before the first row, as it files each row
 * under its role. Plain rows of per-project roles are only counted, the others are kept for the
 * checks by role kind.
 */
#include "qx/authz/rbac/simple_mode.hpp"

#include <algorithm>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "qx/authz/rbac/sql_source.hpp"

namespace qx::authz {
namespace {

using objects::RoleKind;

// No entity and the marker for any entity are the same here. The first test also guards the
// dereference in the second.
bool on_all(const PermissionRow& row) { return !row.entity_id || !entity_of_stored(*row.entity_id); }

struct Expected {
  std::string entity_type;
  std::string permission;
};

bool row_matches_expected(const PermissionRow& row, const Expected& e) {
  // Every entry of the sys_admin composition is on all entities.
  return row.entity_type == e.entity_type && row.permission_type == e.permission && on_all(row);
}

// Gives the form row_display uses for a row on all entities, so that missing and unexpected
// permissions read alike in the reasons.
std::string expected_entity_text(const Expected& e) {
  if (e.entity_type == "project")
    return "project:__all__";
  return e.entity_type;
}

bool is_system(const PermissionRow& row) { return row.entity_type == "system"; }
bool is_specific_project(const PermissionRow& row) { return row.entity_type == "project" && !on_all(row); }

// A role's rows, in the order read.
using RoleRows = std::span<const PermissionRow* const>;

// Compares both ways: a row that matches no expected entry is unexpected, and an entry that no row
// matches is missing. So 'manage_project' on a single project in place of all gives two reasons,
// one of each sort. The extension grants widen the expected list, and a role that lacks one of
// them is reported too.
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

// The role's own permission on one project: what a per-project role holds, once.
bool is_plain_project_row(const PermissionRow& row, std::string_view permission) {
  // These are the conditions under which per_project_reasons counts a row rather than reporting
  // it. The two must stay alike, since rows found plain here never reach that function except as a
  // number.
  return !is_system(row) && !on_all(row) && row.permission_type == permission;
}

// `count`: the role's rows already found plain, which are not among `rows`.
void per_project_reasons(const RoleSummary& role, std::string_view permission, RoleRows rows, int count,
                         std::vector<std::string>& out) {
  // The order of the tests picks the message: a system row without an entity is reported as a
  // system permission, not as a wildcard.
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
  // Zero is as wrong as two: a project_dev role without rows gives "holds 0". One right row beside
  // a wildcard row passes here, as the wildcard has its own reason already.
  if (count != 1)
    out.push_back(fmt::format("the per-project role '{}' should hold exactly one '{}' permission on its project, but "
                              "holds {}",
                              role.name, permission, count));
}

} // namespace

// Only project rows show their entity; other types show the type alone, as in "(system,
// manage_access)". The last branch may read entity_id because on_all has ruled out a row without
// one.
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

namespace {

// No value means the kind is not tied to one project, which makes the judge keep all rows of such
// a role.
std::optional<std::string_view> per_project_permission(RoleKind kind) {
  switch (kind) {
  case RoleKind::ProjectAdmin: return "manage_project";
  case RoleKind::ProjectDev: return "develop_project";
  case RoleKind::ProjectView: return "view_project";
  default: return std::nullopt;
  }
}

} // namespace

// held_ runs parallel to roles_, one entry for each role, and index_ gives the shared position by
// role id. The size is taken from the member, as the parameter has been moved from; this needs
// roles_ to be declared before held_.
RepresentabilityJudge::RepresentabilityJudge(std::vector<RoleSummary> roles)
    : roles_(std::move(roles)), held_(roles_.size()) {
  index_.reserve(roles_.size());
  for (std::size_t at = 0; at < roles_.size(); ++at)
    index_.emplace(roles_[at].id, at);
}

// Rows may come in any order, since each finds its role by id. A row whose role is not among the
// summaries is ignored.
void RepresentabilityJudge::add(const PermissionRow& row) {
  const auto at = index_.find(row.role_id);
  if (at == index_.end())
    return;
  Held& held = held_[at->second];
  if (const auto permission = per_project_permission(roles_[at->second].kind);
      permission && is_plain_project_row(row, *permission)) {
    ++held.plain;
    return;
  }
  // Stored as a copy, because the caller's row is only lent for the visit and its strings are
  // reused for the next one.
  held.rows.push_back(row);
}

std::vector<std::string>
RepresentabilityJudge::reasons(std::span<const std::pair<std::string, std::string>> extension_grants) const {
  std::vector<std::string> out;
  // Points into held.rows, which does not change during this const method. The vector is cleared
  // and reused for each role.
  std::vector<const PermissionRow*> group;
  // Walks the roles rather than the rows, so a role without rows is judged too, and the reasons
  // follow the order of the roles.
  for (std::size_t at = 0; at < roles_.size(); ++at) {
    const RoleSummary& role = roles_[at];
    const Held& held = held_[at];
    group.clear();
    for (const auto& row : held.rows)
      group.push_back(&row);
    switch (role.kind) {
    case RoleKind::SysAdmin: sys_admin_reasons(role, group, extension_grants, out); break;
    // Rows on all projects pass whatever their permission, and of the system permissions only
    // 'create_projects' does.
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
    // Only rows on one specific project count against this role.
    case RoleKind::ProjectCreator:
      for (const auto* row : group)
        if (is_specific_project(*row))
          out.push_back(fmt::format("the system role 'project_creator' holds a specific-project permission {} on role "
                                    "'{}'; project access must flow through per-project roles",
                                    row_display(*row), role.name));
      break;
    case RoleKind::ProjectAdmin:
    case RoleKind::ProjectDev:
    case RoleKind::ProjectView:
      per_project_reasons(role, *per_project_permission(role.kind), group, held.plain, out);
      break;
    // The kind alone is the reason; the rows of a custom role are not looked at.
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
  // The rows are judged as they are read: a catalog of many projects holds hundreds of thousands, nearly
  // all the one row of a per-project role, of which only the count is kept.
  RepresentabilityJudge judge(std::move(roles));
  // Each row is judged during the visit, so the judge must outlive it: the lambda holds it by
  // reference.
  QX_CO_CHECK(co_await queries::visit_permission_rows(conn, [&](const PermissionRow& row) { judge.add(row); }));
  // Taken from the same registry that maps the rows, so a registered extension changes what
  // sys_admin must hold.
  co_return judge.reasons(registry.extension_grants());
}

} // namespace qx::authz
