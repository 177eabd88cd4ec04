/*
 * Answers one page of a project's groups. The handler checks the ViewProject right, builds the
 * query from the list parameters, turns the fetched rows into answer records and hands these to
 * make_list_response, along with one function for a row's id text and one for its cursor text.
 */
#include <utility>
#include <vector>

#include "groups/group_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

std::string group_cursor_text(const records::Group& row, std::string_view column) {
  // A column that yields no cursor text falls back to the row's id, so the caller gets a text
  // either way.
  return objects::cursor_text(row, column, objects::cursor_columns::group).value_or(row.id.to_text());
}

// The project's row security confines the list to the request's project.
asio::awaitable<Result<objects::ListResponse<records::Group>>> list_groups(GroupListService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::group_list_definition));
  QX_CO_TRY(auto rows, co_await queries::group_list_page(*ctx.connection, query));
  std::vector<records::Group> groups;
  groups.reserve(rows.size());
  for (const records::GroupDBWithNames& row : rows) {
    // One row that cannot be converted fails the whole request; no partial page is answered.
    QX_CO_TRY(auto group, group_steps::group_answer(row));
    groups.push_back(std::move(group));
  }
  co_return objects::make_list_response<records::Group>(
      params, query, std::move(groups), [](const records::Group& row) { return row.id.to_text(); }, group_cursor_text);
}

} // namespace

GroupListService group_list_service(const GroupResources& r) { return GroupListService(r.pool, r.rbac, list_groups); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::GroupListService);
