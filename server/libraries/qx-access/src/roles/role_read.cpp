/*
 * Reads one role by reference for a requester who passes the same rights check as the role
 * listing, and returns it as a role record.
 */
#include "qx/authz/rbac/layers.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<records::Role>> read_role(RoleReadService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageAccessOrAnyProjectManager, authz::system_scope()));
  QX_CO_TRY(auto row, co_await queries::role_by_reference(*ctx.connection, ctx.request.params.role));
  // Building the record can fail, and that failure becomes the answer of the read.
  co_return records::role_from_row(row).build();
}

} // namespace

RoleReadService role_read_service(const RoleResources& r) { return RoleReadService(r.pool, r.rbac, read_role); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RoleReadService);
