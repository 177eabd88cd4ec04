#include "permissions/permission_steps.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// Only the roles an administrator made or the "default" role take new permissions; the system
// manages the others'.
Result<void> assert_role_not_system_managed(const records::RoleDB& role) {
  using objects::RoleKind;
  if (role.kind == RoleKind::Default || role.kind == RoleKind::Custom)
    return {};
  return fail(PermissionError{PermissionError::Kind::RoleIsFixed, role.name.str()});
}

// The new row without its entity: the type as given, the role, who granted it and when.
records::PermissionDBBuilder new_permission_row(const records::PermissionCreate& body,
                                                const records::RequestContext& requester, const records::RoleDB& role) {
  records::PermissionDBBuilder builder;
  builder.set(&records::PermissionDB::permission_type, body.permission_type);
  builder.set(&records::PermissionDB::granted_on, objects::AtTime(requester.time));
  builder.set(&records::PermissionDB::granted_by_id, requester.user_id);
  builder.set(&records::PermissionDB::role_id, role.id);
  return builder;
}

// The entity kind that declares the type, and the named project or every entity of the kind. A
// name is read as a project's whatever the kind.
asio::awaitable<Result<records::PermissionDB>> resolve_entity(permission_steps::Db& db,
                                                              const authz::RbacRegistry& registry,
                                                              const records::PermissionCreate& body,
                                                              records::PermissionDBBuilder builder) {
  const std::string& type = body.permission_type.str();
  std::optional<std::string> entity_type = registry.entity_type_of(type);
  if (!entity_type)
    co_return fail(PermissionError{PermissionError::Kind::UnknownPermission, type});
  objects::EntityId entity = objects::EntityId::parse(authz::any_entity_id_text).value();
  if (body.entity_name) {
    QX_CO_TRY(auto name, objects::ProjectName::try_from(body.entity_name->str()));
    QX_CO_TRY(auto project, co_await queries::permission_project_named(db, name));
    entity = objects::EntityId(project.id.id());
  }
  builder.set(&records::PermissionDB::entity_type, objects::PermissionEntityType::from_stored(*entity_type));
  builder.set(&records::PermissionDB::entity_id, entity);
  co_return builder.build();
}

asio::awaitable<Result<records::Permission>> create_permission(PermissionCreateService::Ctx& ctx) {
  permission_steps::Db& db = *ctx.connection;
  const records::PermissionCreate& body = ctx.request.body;
  authz::SqlRbacSource& source = ctx.provided<authz::SqlRbacSource>();
  QX_CO_TRY(auto role, co_await queries::permission_role(db, ctx.request.params.role));
  QX_CO_CHECK(assert_role_not_system_managed(role));
  records::PermissionDBBuilder row = new_permission_row(body, ctx.request.context, role);
  QX_CO_TRY(auto permission, co_await resolve_entity(db, source.registry(), body, std::move(row)));
  const std::optional<objects::ProjectId> project =
      permission_steps::permission_project(permission.entity_type.str(), permission.entity_id);
  QX_CO_CHECK(co_await permission_steps::require_access_management(source, ctx.request.context, project));
  // An identical permission is not looked for: whatever the table refuses is the answer.
  QX_CO_CHECK(co_await queries::store_permission(db, permission));
  QX_CO_TRY(auto written, co_await queries::permission_with_names(db, permission.id));
  QX_CO_TRY(auto answer, records::permission_from_row(written).build());
  authz::refresh_after_role_rows_changed(ctx.provided_handle<authz::SqlRbacSource>(), role.id, std::nullopt,
                                         ctx.post_commit);
  co_return answer;
}

} // namespace

PermissionCreateService permission_create_service(const PermissionResources& r) {
  return PermissionCreateService(r.pool, r.rbac, create_permission);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::PermissionCreateService);
