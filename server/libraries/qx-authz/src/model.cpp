/*
 * Combines grants kept in four lists (project, system, user, ai) and answers whether they meet a
 * required permission. The GrantMap methods repeat one step for each list, so another list would
 * have to be added to each method. The satisfy functions only read the map, each by its own rule:
 * project permissions are ranked, system ones match exactly, and one ai grant is enough.
 */
#include "qx/authz/rbac/model.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qx::authz {

namespace {

template <class G> void merge_list(const GrantList<G>& from, GrantMap& to) {
  for (const auto& g : from)
    to.add(g);
}

template <class Id> std::string entity_text(const Entity<Id>& e) {
  if (e.is_all())
    return std::string(all_text);
  return e.id().to_text();
}

} // namespace

// Goes after what `other` holds already, so the caller sets the order: a load merges the newest
// membership first.
void GrantMap::merge_into(GrantMap& other) const {
  merge_list(project, other);
  merge_list(system, other);
  merge_list(user, other);
  merge_list(ai, other);
}

// The pointers made here are aliases: each points at one list but shares ownership of the whole
// `after` map, which lives as long as a list keeps one.
void GrantMap::append_missing(const std::shared_ptr<const GrantMap>& after) {
  if (after == nullptr)
    return;
  // Each list shares the map it belongs to.
  project.append_missing(std::shared_ptr<const GrantList<ProjectGrant>>(after, &after->project));
  system.append_missing(std::shared_ptr<const GrantList<SystemGrant>>(after, &after->system));
  user.append_missing(std::shared_ptr<const GrantList<UserGrant>>(after, &after->user));
  ai.append_missing(std::shared_ptr<const GrantList<AiGrant>>(after, &after->ai));
}

namespace {
// Walks the shorter list and looks up in the longer: 3 grants against 5000 cost 3 lookups at most.
template <class G> bool share_any(const GrantList<G>& a, const GrantList<G>& b) {
  const GrantList<G>& walked = a.size() <= b.size() ? a : b;
  const GrantList<G>& looked_up = a.size() <= b.size() ? b : a;
  return std::any_of(walked.begin(), walked.end(), [&](const G& g) { return looked_up.contains(g); });
}
} // namespace

bool GrantMap::shares_any(const GrantMap& other) const {
  return share_any(project, other.project) || share_any(system, other.system) || share_any(user, other.user) ||
         share_any(ai, other.ai);
}

void GrantMap::remove_all(const GrantMap& drop) {
  project.remove_all(drop.project);
  system.remove_all(drop.system);
  user.remove_all(drop.user);
  ai.remove_all(drop.ai);
}

GrantMap self_grants(const UserId& user) {
  GrantMap m;
  m.add(UserGrant{Entity<UserId>::of(user), UserPermission::Requester});
  return m;
}

// A higher permission includes the lower, so each rank from `required` up to ManageProject is
// tried: starting one below the highest, that is four lookups at most. When `on` is all projects,
// only a grant on all counts.
bool project_grants_satisfy(const GrantMap& grants, ProjectPermission required, const Entity<ProjectId>& on) {
  // Looked up, not walked: the requester may hold a grant on each of thousands of projects.
  constexpr auto highest = static_cast<int>(ProjectPermission::ManageProject);
  for (int rank = static_cast<int>(required); rank <= highest; ++rank) {
    const auto permission = static_cast<ProjectPermission>(rank);
    if (grants.project.contains({Entity<ProjectId>::all(), permission}) ||
        (!on.is_all() && grants.project.contains({on, permission})))
      return true;
  }
  return false;
}

// The entity of the grant is not compared: one on the system and one on all count alike.
bool system_grants_satisfy(const GrantMap& grants, SystemPermission required) {
  for (const auto& g : grants.system)
    if (g.permission == required)
      return true;
  return false;
}

// A question about all users needs a grant on all; one about a single user also accepts a grant on
// that user.
bool user_grants_satisfy(const GrantMap& grants, const Entity<UserId>& on) {
  for (const auto& g : grants.user)
    if (g.on.is_all() || (!on.is_all() && g.on == on))
      return true;
  return false;
}

// Does not look at which project the grant is on, so it cannot replace project_grants_satisfy for
// a given project.
bool any_project_grant_at_least(const GrantMap& grants, ProjectPermission required) {
  for (const auto& g : grants.project)
    if (g.permission >= required)
      return true;
  return false;
}

bool ai_grants_satisfy(const GrantMap& grants) { return !grants.ai.empty(); }

std::string scoped_text(const Entity<ProjectId>& e) { return "project:" + entity_text(e); }
std::string scoped_text(const Entity<SystemEntity>& e) {
  return "system:" + std::string(e.is_all() ? all_text : system_text);
}
std::string scoped_text(const Entity<UserId>& e) { return "user:" + entity_text(e); }
std::string scoped_text(const Entity<AiEntity>& e) { return "ai:" + std::string(e.is_all() ? all_text : ai_text); }

std::string RbacError::debug() const { return fmt::format("Forbidden({:?}, {:?})", requirement, entity); }

} // namespace qx::authz
