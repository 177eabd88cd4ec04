/*
 * Lists the users who hold one role, a page at a time. The role is resolved first, then the list
 * parameters are built against the list's definition, and the page is read for that role's id. The
 * rows become records, from which the response and its cursors are made.
 */
#include <utility>
#include <vector>

#include "qx/access/user_role_services.hpp"
#include "qx/access/user_role_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/daos/user_roles.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The cursor carries the row's value in the ordering column; where cursor_text has no value for
// that column, the row's id takes its place.
std::string user_role_cursor_text(const records::UserRole& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::user_role).value_or(row.id.to_text());
}

// The assignments of the role only, with the caller's filters, order and page.
asio::awaitable<Result<objects::ListResponse<records::UserRole>>> list_user_roles(UserRoleListService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ManageAccessOrAnyProjectManager, authz::system_scope()));
  QX_CO_TRY(auto role, co_await role_steps::role_by_reference(*ctx.connection, ctx.request.params.role));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::user_role_list_definition));
  QX_CO_TRY(auto rows, co_await queries::user_role_list_page(*ctx.connection, query, role.id));
  std::vector<records::UserRole> user_roles;
  user_roles.reserve(rows.size());
  for (const records::UserRoleDBWithNames& row : rows) {
    // One row that cannot be built fails the whole request, so a page is not silently shortened.
    QX_CO_TRY(auto user_role, records::user_role_from_row(row).build());
    user_roles.push_back(std::move(user_role));
  }
  // The query goes in beside the raw parameters, and the two functions supply each row's id and
  // its order value for the cursors.
  co_return objects::make_list_response<records::UserRole>(
      params, query, std::move(user_roles), [](const records::UserRole& row) { return row.id.to_text(); },
      user_role_cursor_text);
}

} // namespace

UserRoleListService user_role_list_service(const UserRoleResources& r) {
  return UserRoleListService(r.pool, r.rbac, list_user_roles);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserRoleListService);
