/*
 * Updates a role's name and description and returns the role as stored afterwards. The body is
 * first turned into a list of column changes; the role is then resolved and checked before the
 * list is written.
 */
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The update row of a role: the name and description the body gives (an absent one stays as it
// is), and always who changed the role and when.
std::vector<queries::RoleChange> role_update_row_from_update(const records::RoleUpdate& body,
                                                             const records::RequestContext& requester) {
  using queries::RoleUpdateColumn;
  // A body with just a description gives three changes: Description, ModifiedOn and ModifiedById.
  // An empty body still gives the last two, so the list is never empty.
  std::vector<queries::RoleChange> changes;
  if (body.name)
    changes.push_back({RoleUpdateColumn::Name, queries::field_sql_value(*body.name)});
  if (body.description)
    changes.push_back({RoleUpdateColumn::Description, queries::field_sql_value(*body.description)});
  changes.push_back({RoleUpdateColumn::ModifiedOn, queries::field_sql_value(objects::AtTime(requester.time))});
  changes.push_back({RoleUpdateColumn::ModifiedById, queries::field_sql_value(requester.user_id)});
  return changes;
}

asio::awaitable<Result<records::Role>> update_role(RoleUpdateService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageRoles, authz::system_scope()));
  const std::vector<queries::RoleChange> changes = role_update_row_from_update(ctx.request.body, ctx.request.context);
  QX_CO_TRY(auto role, co_await queries::role_by_reference(*ctx.connection, ctx.request.params.role));
  // Has to come before the write, and needs the resolved row because the fixed flag is stored on
  // the role.
  QX_CO_CHECK(role_steps::assert_not_fixed(role));
  QX_CO_CHECK(co_await queries::write_role_changes(*ctx.connection, role.id, changes));
  // Reads by id and not by the request's reference, which may be the old name if this update
  // renamed the role.
  co_return co_await role_steps::read_back(*ctx.connection, role.id);
}

} // namespace

RoleUpdateService role_update_service(const RoleResources& r) { return RoleUpdateService(r.pool, r.rbac, update_role); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RoleUpdateService);
