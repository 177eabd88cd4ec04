/*
 * Serves one page of roles: it checks the requester's rights, builds the query from the list
 * parameters, converts the rows and wraps them with what the cursors need.
 */
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// Falls back to the id when there is no cursor text for the column, so a row still gets a usable
// text.
std::string role_cursor_text(const records::Role& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::role).value_or(row.id.to_text());
}

asio::awaitable<Result<objects::ListResponse<records::Role>>> list_roles(RoleListService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageAccessOrAnyProjectManager, authz::system_scope()));
  const objects::ListParams& params = ctx.request.list_params;
  // The parameters are checked against the role list definition first, so bad ones fail before the
  // database is queried.
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::role_list_definition));
  QX_CO_TRY(auto rows, co_await queries::role_list_page(*ctx.connection, query));
  std::vector<records::Role> roles;
  roles.reserve(rows.size());
  for (const records::RoleDBWithNames& row : rows) {
    // A row that does not build into a valid role ends the request with its error rather than
    // being left out of the page.
    QX_CO_TRY(auto role, records::role_from_row(row).build());
    roles.push_back(std::move(role));
  }
  co_return objects::make_list_response<records::Role>(
      params, query, std::move(roles), [](const records::Role& row) { return row.id.to_text(); }, role_cursor_text);
}

} // namespace

RoleListService role_list_service(const RoleResources& r) { return RoleListService(r.pool, r.rbac, list_roles); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::RoleListService);
