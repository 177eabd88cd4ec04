/*
 * Deletes one group of the request's project. The handler checks the ManageProject right first,
 * then finds the group by its reference, refuses a system group and removes the row by its id.
 */
#include "groups/group_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<std::monostate>> delete_group(GroupDeleteService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(ctx.project_id)));
  group_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto group, co_await queries::group_by_reference(db, ctx.request.params.group));
  // The system flag is read from the stored row, so the lookup has to come first.
  QX_CO_CHECK(group_steps::assert_not_system(group));
  QX_CO_CHECK(co_await queries::delete_group_row(db, group.id));
  co_return std::monostate{};
}

} // namespace

GroupDeleteService group_delete_service(const GroupResources& r) {
  return GroupDeleteService(r.pool, r.rbac, delete_group);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::GroupDeleteService);
