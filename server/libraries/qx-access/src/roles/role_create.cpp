#include "qx/authz/rbac/layers.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// A custom role of no project, not fixed, created and last changed by the caller.
Result<records::RoleDB> custom_role(const records::RoleCreate& body, const records::RequestContext& requester) {
  records::RoleDBBuilder builder;
  records::role_row_from_create(body, builder);
  const objects::AtTime at(requester.time);
  builder.set(&records::RoleDB::created_on, at);
  builder.set(&records::RoleDB::created_by_id, requester.user_id);
  builder.set(&records::RoleDB::modified_on, at);
  builder.set(&records::RoleDB::modified_by_id, requester.user_id);
  builder.set(&records::RoleDB::kind, objects::RoleKind::Custom);
  return builder.build();
}

asio::awaitable<Result<records::Role>> create_role(RoleCreateService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageRoles, authz::system_scope()));
  QX_CO_TRY(auto role, custom_role(ctx.request.body, ctx.request.context));
  // A taken name fails on the unique constraint of the name.
  QX_CO_CHECK(co_await queries::write_new_role(*ctx.connection, role));
  co_return co_await role_steps::read_back(*ctx.connection, role.id);
}

} // namespace

RoleCreateService role_create_service(const RoleResources& r) { return RoleCreateService(r.pool, r.rbac, create_role); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RoleCreateService);
