#include "groups/group_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// A group of the body's name and description, not a system group, created and last changed by the
// caller. Its project comes from the connection's project scope (the column's default).
Result<records::GroupDB> group_row_of(const records::GroupCreate& body, const records::RequestContext& requester) {
  records::GroupDBBuilder builder;
  records::group_row_from_create(body, builder);
  const objects::AtTime at(requester.time);
  builder.set(&records::GroupDB::created_on, at);
  builder.set(&records::GroupDB::created_by_id, requester.user_id);
  builder.set(&records::GroupDB::modified_on, at);
  builder.set(&records::GroupDB::modified_by_id, requester.user_id);
  return builder.build();
}

// Two concurrent creates of one name can both pass the check; the unique index refuses the second.
asio::awaitable<Result<records::Group>> create_group(GroupCreateService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(ctx.project_id)));
  group_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto group, group_row_of(ctx.request.body, ctx.request.context));
  QX_CO_CHECK(co_await queries::assert_group_name_free(db, group.name));
  QX_CO_CHECK(co_await queries::write_new_group(db, group));
  co_return co_await group_steps::read_back(db, group.id);
}

} // namespace

GroupCreateService group_create_service(const GroupResources& r) {
  return GroupCreateService(r.pool, r.rbac, create_group);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::GroupCreateService);
