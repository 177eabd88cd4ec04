/*
 * Renders a GrantMap by passing its four lists in turn to list, which words each grant through
 * entity and name. The permission's type selects the name overload, so a new kind of permission
 * needs an overload and a place in grant_text.
 */
#pragma once
// A user's grants as one text, kind by kind in order, for tests that compare grant maps and show them
// when they differ: "[Grant { on: All, permission: ManageProject }]; []; []; []".

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "qx/authz/rbac/model.hpp"

namespace qx::testing {

namespace grant_texts_detail {
inline std::string_view name(authz::ProjectPermission p) {
  switch (p) {
  case authz::ProjectPermission::ViewProject: return "ViewProject";
  case authz::ProjectPermission::DevelopProject: return "DevelopProject";
  case authz::ProjectPermission::ManageProject: return "ManageProject";
  }
  // Reached only by a value outside the enumerators, which then prints as an empty name.
  return {};
}
inline std::string_view name(authz::SystemPermission p) {
  switch (p) {
  case authz::SystemPermission::ManageAccess: return "ManageAccess";
  case authz::SystemPermission::CreateProjects: return "CreateProjects";
  case authz::SystemPermission::ManageRoles: return "ManageRoles";
  }
  return {};
}
inline std::string_view name(authz::UserPermission) { return "Requester"; }
inline std::string_view name(authz::AiPermission) { return "ManageAi"; }

// is_all is tested first, as id() is read only for a single entity. if constexpr discards the
// other branches, so SystemEntity and AiEntity need no to_text.
template <class Id> std::string entity(const authz::Entity<Id>& e) {
  if (e.is_all())
    return "All";
  if constexpr (std::is_same_v<Id, authz::SystemEntity>)
    return "Entity(SystemEntity)";
  else if constexpr (std::is_same_v<Id, authz::AiEntity>)
    return "Entity(AiEntity)";
  else
    return "Entity(" + e.id().to_text() + ")";
}

template <class G> std::string list(const authz::GrantList<G>& grants) {
  std::string out = "[";
  for (const auto& g : grants) {
    // The opening bracket is one character, so a longer text means a grant precedes this one. No
    // grants gives "[]".
    if (out.size() > 1)
      out += ", ";
    out += fmt::format("Grant {{ on: {}, permission: {} }}", entity(g.on), name(g.permission));
  }
  return out + "]";
}
} // namespace grant_texts_detail

inline std::string grant_text(const authz::GrantMap& grants) {
  using namespace grant_texts_detail;
  return list(grants.project) + "; " + list(grants.system) + "; " + list(grants.user) + "; " + list(grants.ai);
}

} // namespace qx::testing
