#pragma once
// The checks service pipelines run before their work: a requirement on the entity a request is
// about, against the requester's role grants and their own self grant, and the projects a requester
// may see in lists.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/model.hpp"
#include "qx/error.hpp"

namespace qx::records {
struct RequestContext;
}

namespace qx::objects {
struct ListCondition;
}

namespace qx::authz {

namespace asio = boost::asio;
class SqlRbacSource;

// Who asks: a session's user, or an internal caller (a worker with an internal token).
struct Requester {
  UserId user_id;
  bool internal = false;
};

// The requester of a request form's context, as the token layers admitted it.
Requester requester_of(const records::RequestContext& context);

// The entity a request is about.
using Scope = std::variant<Entity<ProjectId>, Entity<SystemEntity>, Entity<UserId>, Entity<AiEntity>>;

inline Scope project_scope(const ProjectId& p) { return Entity<ProjectId>::of(p); }
inline Scope system_scope() { return Entity<SystemEntity>::of({}); }
inline Scope user_scope(const UserId& u) { return Entity<UserId>::of(u); }
inline Scope ai_scope() { return Entity<AiEntity>::of({}); }
std::string scope_text(const Scope& scope);

// One permission a requester must hold.
enum class Need : std::uint8_t {
  ViewProject,
  DevelopProject,
  ManageProject,
  ManageAccess,
  CreateProjects,
  ManageRoles,
  SelfUser,
  OnAnyProjectManage, // manage_project on whatever project
  ManageAi,
};

// A need, or a pair of needs of which either will do (the first is tried first).
struct Requirement {
  Need first;
  std::optional<Need> second;
  // The name the Forbidden message gives it.
  std::string text() const;
};

namespace requirements {
inline constexpr Requirement ViewProject{Need::ViewProject, std::nullopt};
inline constexpr Requirement DevelopProject{Need::DevelopProject, std::nullopt};
inline constexpr Requirement ManageProject{Need::ManageProject, std::nullopt};
inline constexpr Requirement ManageAccess{Need::ManageAccess, std::nullopt};
inline constexpr Requirement CreateProjects{Need::CreateProjects, std::nullopt};
inline constexpr Requirement ManageRoles{Need::ManageRoles, std::nullopt};
inline constexpr Requirement SelfUser{Need::SelfUser, std::nullopt};
inline constexpr Requirement OnAnyProjectManage{Need::OnAnyProjectManage, std::nullopt};
inline constexpr Requirement ManageAccessOrManageProject{Need::ManageAccess, Need::ManageProject};
inline constexpr Requirement ManageAccessOrAnyProjectManager{Need::ManageAccess, Need::OnAnyProjectManage};
inline constexpr Requirement SelfUserOrManageAccess{Need::SelfUser, Need::ManageAccess};
inline constexpr Requirement ManageAi{Need::ManageAi, std::nullopt};
} // namespace requirements

bool satisfies(const GrantMap& grants, Need need, const Scope& scope);
bool satisfies(const GrantMap& grants, const Requirement& requirement, const Scope& scope);

// Decides with grants already loaded: internal callers pass; otherwise the role grants, then the
// requester's self grant; neither gives RbacError (Forbidden, 3000).
Result<void> check_requirement(const GrantMap& role_grants, const Requester& requester, const Requirement& requirement,
                               const Scope& scope);

// The requirement step: loads the requester's role grants (not for internal callers) and checks.
// A failed load is passed on as it is, never turned into Forbidden.
asio::awaitable<Result<void>> require(SqlRbacSource& source, const Requester& requester, Requirement requirement,
                                      Scope scope);

// The requirement step inside a service pipeline: the grant source is a value the service's
// envelope provides, the requester the request's context.
template <class Ctx> asio::awaitable<Result<void>> require_step(Ctx& ctx, Requirement requirement, Scope scope) {
  co_return co_await require(ctx.template provided<SqlRbacSource>(), requester_of(ctx.request.context), requirement,
                             std::move(scope));
}

// The projects a requester may see: every project, or those its project grants name.
struct VisibleProjects {
  bool all = false;
  std::vector<ProjectId> ids; // distinct, in grant order; empty when `all`
};

VisibleProjects visible_projects(const GrantMap& role_grants);
// The list condition that keeps a list to the visible projects: none for every project, else the
// column (a name that outlives the condition) in the ids; no grant at all shows nothing.
std::vector<objects::ListCondition> visible_projects_condition(const VisibleProjects& visible, std::string_view column);
asio::awaitable<Result<VisibleProjects>> visible_project_ids(SqlRbacSource& source, const Requester& requester);

// The same as a step of a list service's pipeline.
template <class Ctx> asio::awaitable<Result<VisibleProjects>> visible_projects_step(Ctx& ctx) {
  co_return co_await visible_project_ids(ctx.template provided<SqlRbacSource>(), requester_of(ctx.request.context));
}

} // namespace qx::authz
