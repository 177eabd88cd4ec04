/*
 * Changes a group's name, its description or both, and answers with the row read again after the
 * write. The handler checks the right, collects the column changes, loads the group, refuses a
 * system group, checks a new name and only then writes. A step that fails ends the request at
 * once, so nothing is written after a refusal.
 */
#include <utility>
#include <vector>

#include "groups/group_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

using queries::GroupColumn;
using queries::GroupColumnChange;

// The given name and description, and always who changed the group and when.
std::vector<GroupColumnChange> group_changes(const records::GroupUpdate& body,
                                             const records::RequestContext& requester) {
  std::vector<GroupColumnChange> changes;
  // A field that is absent adds no change, so its column is left out of the write. A body with
  // only a description gives three changes, Description, ModifiedOn and ModifiedById; a body with
  // neither field still gives the last two.
  if (body.name)
    changes.push_back({GroupColumn::Name, queries::field_sql_value(*body.name)});
  if (body.description)
    changes.push_back({GroupColumn::Description, queries::field_sql_value(*body.description)});
  changes.push_back({GroupColumn::ModifiedOn, queries::field_sql_value(objects::AtTime(requester.time))});
  changes.push_back({GroupColumn::ModifiedById, queries::field_sql_value(requester.user_id)});
  return changes;
}

// Only a new name is checked: keeping the current one cannot clash.
asio::awaitable<Result<void>> assert_rename_free(group_steps::Db& db, const records::GroupUpdate& body,
                                                 const records::GroupDBWithNames& group) {
  // The query below is given the name but not the group's id, so it could not tell this group's
  // own row from another's.
  if (!body.name || body.name->str() == group.name.str())
    co_return Result<void>{};
  co_return co_await queries::assert_group_name_free(db, *body.name);
}

asio::awaitable<Result<records::Group>> update_group(GroupUpdateService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(ctx.project_id)));
  group_steps::Db& db = *ctx.connection;
  const std::vector<GroupColumnChange> changes = group_changes(ctx.request.body, ctx.request.context);
  QX_CO_TRY(auto group, co_await queries::group_by_reference(db, ctx.request.params.group));
  QX_CO_CHECK(group_steps::assert_not_system(group));
  QX_CO_CHECK(co_await assert_rename_free(db, ctx.request.body, group));
  QX_CO_CHECK(co_await queries::write_group_changes(db, group.id, changes));
  co_return co_await group_steps::read_back(db, group.id);
}

} // namespace

GroupUpdateService group_update_service(const GroupResources& r) {
  return GroupUpdateService(r.pool, r.rbac, update_group);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::GroupUpdateService);
