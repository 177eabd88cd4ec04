/*
 * Answers one group, found by its reference. The ViewProject right is checked before the lookup,
 * so a requester without it gets the same refusal whether or not the group exists.
 */
#include "groups/group_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result<records::Group>> read_group(GroupReadService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto row, co_await queries::group_by_reference(*ctx.connection, ctx.request.params.group));
  co_return group_steps::group_answer(row);
}

} // namespace

GroupReadService group_read_service(const GroupResources& r) { return GroupReadService(r.pool, r.rbac, read_group); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::GroupReadService);
