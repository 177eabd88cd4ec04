#pragma once
// The steps that the project services share: the read-back after a write, and the names the
// project's own roles take from the project's name.

#include <array>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/projects/project_services.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::projects::project_steps {

namespace asio = boost::asio;
using Db = tower::ApiConnection;

// One of the three roles every project has: its name suffix, its kind, the permission it holds on
// the project, and its description with "{name}" standing for the project's name.
struct ProjectRoleSeed {
  std::string_view suffix;
  objects::RoleKind kind;
  std::string_view permission;
  std::string_view description;
};

inline constexpr std::array<ProjectRoleSeed, 3> project_role_seeds{{
    {"admin", objects::RoleKind::ProjectAdmin, "manage_project", "Project {name} administrators"},
    {"dev", objects::RoleKind::ProjectDev, "develop_project", "Project {name} developers"},
    {"view", objects::RoleKind::ProjectView, "view_project", "Project {name} viewers"},
}};

// The seed's role name for the project: "<project>_<suffix>", or the role-name refusal.
Result<objects::RoleName> role_name(std::string_view project, const ProjectRoleSeed& seed);
// The seed's description with every "{name}" replaced by the project's name.
Result<objects::Description> role_description(std::string_view project, const ProjectRoleSeed& seed);

// The project as the request's transaction sees it, as the services answer it.
asio::awaitable<Result<records::ProjectRead>> read_back(Db& db, const objects::ProjectId& project);

} // namespace qx::projects::project_steps
