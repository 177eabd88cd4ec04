/*
 * Creates a project together with its groups, roles, permissions and the creator's administrator
 * assignment. create_project checks the right to create, plan_creation builds the rows in memory,
 * and write_seeding_and_read_back sends them and returns the stored project. The rows take their
 * time and user from the same request context, so they agree on who made them and when. Planning
 * does not use the connection, so a failure there leaves nothing written. The cached access rules
 * are refreshed only once the write has succeeded.
 */
#include <optional>
#include <string_view>
#include <vector>

#include "projects/project_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/queries/daos/projects.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/project_scope.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace {

namespace asio = boost::asio;
using project_steps::Db;

// The system groups every project starts with, under the same fixed ids in every project.
struct ProjectGroupSeed {
  // Held as text and parsed anew for each creation; a value that does not parse fails the creation
  // before anything is written.
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

// As the ids repeat, a group is identified only together with its project.
constexpr ProjectGroupSeed project_group_seeds[] = {
    {"00000000000000000000000208", "default", "Default group — assigned to collections that do not specify a group."},
    {"0000000000000000000000020c", "sources", "Sources group — assigned to ingestion collections."},
    {"0000000000000000000000020g", "destinations", "Destinations group — assigned to egestion collections."},
};

// The row of the new project: a fresh id, created and last changed by the caller now.
struct NewProject {
  // Chosen before anything is written, so roles and permissions can refer to the project while the
  // plan is still being built.
  objects::ProjectId id;
  objects::ProjectName name;
};

// The row of the new project, the first row the creation writes.
queries::NewProjectRow project_row(const NewProject& project, const records::ProjectCreate& body,
                                   const records::RequestContext& requester) {
  // The values are given by position, so they must follow the field order of NewProjectRow.
  return {project.id, body.name, body.description, body.base_path, objects::AtTime(requester.time), requester.user_id};
}

Result<records::GroupDB> seed_group(const ProjectGroupSeed& seed, const records::RequestContext& requester) {
  records::GroupDBBuilder builder;
  // One value serves both created_on and modified_on, so a new group shows as unchanged since its
  // creation.
  const objects::AtTime at(requester.time);
  builder.set(&records::GroupDB::id, QX_TRY(objects::GroupId::parse(seed.id)));
  builder.set(&records::GroupDB::name, QX_TRY(objects::GroupName::try_from(std::string(seed.name))));
  builder.set(&records::GroupDB::description, QX_TRY(objects::Description::try_from(std::string(seed.description))));
  builder.set(&records::GroupDB::created_on, at);
  builder.set(&records::GroupDB::created_by_id, requester.user_id);
  builder.set(&records::GroupDB::modified_on, at);
  builder.set(&records::GroupDB::modified_by_id, requester.user_id);
  builder.set(&records::GroupDB::system, objects::System(true));
  return builder.build();
}

using Seeding = queries::ProjectCreation;

// The project's system groups; they take the project of the connection's scope.
Result<void> seed_groups(Seeding& seeding, const records::RequestContext& requester) {
  // Collected first and added together: if one seed fails, none of the groups reaches the seeding.
  std::vector<records::GroupDB> groups;
  for (const ProjectGroupSeed& seed : project_group_seeds) {
    auto group = QX_TRY(seed_group(seed, requester));
    groups.push_back(std::move(group));
  }
  return seeding.add_groups(groups);
}

// Keeps a role with the permission that names it until seed_project_roles splits them into two
// lists.
struct SeededRole {
  records::RoleDB role;
  records::PermissionDB permission;
};

Result<SeededRole> seed_role(const project_steps::ProjectRoleSeed& seed, const NewProject& project,
                             const records::RequestContext& requester) {
  const objects::AtTime at(requester.time);
  records::RoleDBBuilder role;
  // Name and description are derived from the project's name, so a project name that is valid by
  // itself can still fail here.
  role.set(&records::RoleDB::name, QX_TRY(project_steps::role_name(project.name.str(), seed)));
  role.set(&records::RoleDB::description, QX_TRY(project_steps::role_description(project.name.str(), seed)));
  role.set(&records::RoleDB::created_on, at);
  role.set(&records::RoleDB::created_by_id, requester.user_id);
  role.set(&records::RoleDB::modified_on, at);
  role.set(&records::RoleDB::modified_by_id, requester.user_id);
  role.set(&records::RoleDB::kind, seed.kind);
  role.set(&records::RoleDB::project_id, std::optional<objects::ProjectId>(project.id));
  role.set(&records::RoleDB::fixed, objects::Fixed(true));
  // No id is set above; it is read from the built role, so the role has to be built before the
  // permission can refer to it.
  records::RoleDB built = QX_TRY(role.build());
  records::PermissionDBBuilder permission;
  permission.set(&records::PermissionDB::role_id, built.id);
  permission.set(&records::PermissionDB::permission_type,
                 QX_TRY(objects::PermissionType::try_from(std::string(seed.permission))));
  // The type says what the entity id on the next line refers to; together they limit the
  // permission to this one project.
  permission.set(&records::PermissionDB::entity_type, QX_TRY(objects::PermissionEntityType::try_from("project")));
  permission.set(&records::PermissionDB::entity_id, objects::EntityId(project.id.id()));
  permission.set(&records::PermissionDB::granted_by_id, requester.user_id);
  permission.set(&records::PermissionDB::granted_on, at);
  permission.set(&records::PermissionDB::fixed, objects::Fixed(true));
  return SeededRole{std::move(built), QX_TRY(permission.build())};
}

// The requester is both the user who gets the role and the one recorded as having added it.
Result<records::UserRoleDB> admin_assignment(const objects::RoleId& admin, const records::RequestContext& requester) {
  records::UserRoleDBBuilder builder;
  builder.set(&records::UserRoleDB::user_id, requester.user_id);
  builder.set(&records::UserRoleDB::role_id, admin);
  builder.set(&records::UserRoleDB::added_on, objects::AtTime(requester.time));
  builder.set(&records::UserRoleDB::added_by_id, requester.user_id);
  // The assignment is not marked fixed, unlike the role and its permission.
  builder.set(&records::UserRoleDB::fixed, objects::Fixed(false));
  return builder.build();
}

// The project's three roles, each with its permission on the project, and the creator as the
// project's administrator. The administrator role comes first. The roles go in one statement, then
// their permissions in one.
Result<void> seed_project_roles(Seeding& seeding, const NewProject& project, const records::RequestContext& requester) {
  // Filled when the loop meets the ProjectAdmin seed and dereferenced after it, so
  // project_role_seeds has to contain a seed of that kind.
  std::optional<objects::RoleId> admin;
  std::vector<records::RoleDB> roles;
  std::vector<records::PermissionDB> permissions;
  for (const project_steps::ProjectRoleSeed& seed : project_steps::project_role_seeds) {
    auto seeded = QX_TRY(seed_role(seed, project, requester));
    // The id is taken before the role is moved into the list below.
    if (seed.kind == objects::RoleKind::ProjectAdmin)
      admin = seeded.role.id;
    roles.push_back(std::move(seeded.role));
    permissions.push_back(std::move(seeded.permission));
  }
  // Permissions and the assignment refer to role ids, so the roles are added first.
  QX_TRY(seeding.add_roles(roles));
  QX_TRY(seeding.add_permissions(permissions));
  auto assignment = QX_TRY(admin_assignment(*admin, requester));
  return seeding.add_assignment(assignment);
}

// Checks the name, writes the seeding and reads the new project back, in one round trip.
asio::awaitable<Result<records::ProjectRead>> write_seeding_and_read_back(Db& db, Seeding seeding) {
  // The plan is moved in and used up by the write; the answer is built from the row that comes
  // back, not from the request.
  QX_CO_TRY(auto row, co_await queries::write_project_creation(db, std::move(seeding)));
  co_return records::project_from_row(row).build();
}

// The creation's statements.
Result<Seeding> plan_creation(const NewProject& project, const records::ProjectCreate& body,
                              const records::RequestContext& requester) {
  // Starts with the project's row and the statement that sets the scope to it. The groups carry no
  // project id and rely on that scope, so this must come before seed_groups.
  auto seeding = QX_TRY(Seeding::start(project_row(project, body, requester),
                                       {tower::project_scope_statement(project.id), tower::project_scope_failure}));
  QX_TRY(seed_groups(seeding, requester));
  QX_TRY(seed_project_roles(seeding, project, requester));
  return seeding;
}

asio::awaitable<Result<records::ProjectRead>> create_project(ProjectCreateService::Ctx& ctx) {
  // Checked against the system scope, since the project does not exist yet.
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::CreateProjects, authz::system_scope()));
  const records::RequestContext& requester = ctx.request.context;
  Db& db = *ctx.connection;
  const NewProject project{objects::ProjectId::new_id(), ctx.request.body.name};
  // The result is kept instead of returning at once on failure, so the name can be checked first.
  // If the name is both taken and unusable for the role names, the caller is told that it is
  // taken.
  Result<Seeding> planned = plan_creation(project, ctx.request.body, requester);
  if (!planned) {
    // A name already taken is the first refusal, before what the project could not start with.
    QX_CO_CHECK(co_await queries::assert_project_name_free(db, project.name));
    co_return std::unexpected(std::move(planned).error());
  }
  // No separate name check is made on this path, because the write includes it.
  QX_CO_TRY(auto read, co_await write_seeding_and_read_back(db, std::move(*planned)));
  // The new roles' grants are added by the next check to those cached.
  authz::refresh_after_creation(ctx.provided_handle<authz::SqlRbacSource>(), project.id, requester.user_id,
                                ctx.post_commit);
  co_return read;
}

} // namespace

ProjectCreateService project_create_service(const ProjectResources& r) {
  return ProjectCreateService(r.pool, r.rbac, create_project);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::ProjectCreateService);
