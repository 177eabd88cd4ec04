/*
 * Answers one page of the permissions that a role holds. The handler finds the role, checks the
 * ManageRoles right and passes the role's id to page_of_role, which builds the query, fetches the
 * rows and converts them into answer records.
 */
#include <utility>
#include <vector>

#include "permissions/permission_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

std::string permission_cursor_text(const records::Permission& row, std::string_view column) {
  // The row's id stands in when the column gives no cursor text.
  return objects::cursor_text(row, column, objects::cursor_columns::permission).value_or(row.id.to_text());
}

// The role's permissions as one page of the list parameters.
asio::awaitable<Result<objects::ListResponse<records::Permission>>>
page_of_role(permission_steps::Db& db, const objects::RoleId& role, const objects::ListParams& params) {
  // List parameters that the definition does not accept fail here, before the page is queried.
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::permission_list_definition));
  QX_CO_TRY(auto rows, co_await queries::permission_list_page(db, query, role));
  std::vector<records::Permission> permissions;
  permissions.reserve(rows.size());
  for (const records::PermissionDBWithNames& row : rows) {
    // A row that does not build into a record ends the request with its error, and the records
    // converted so far are dropped.
    QX_CO_TRY(auto permission, records::permission_from_row(row).build());
    permissions.push_back(std::move(permission));
  }
  co_return objects::make_list_response<records::Permission>(
      params, query, std::move(permissions), [](const records::Permission& row) { return row.id.to_text(); },
      permission_cursor_text);
}

// The role is looked up before the requester's rights: an unknown role is "not found" for anyone.
asio::awaitable<Result<objects::ListResponse<records::Permission>>> list_permissions(PermissionListService::Ctx& ctx) {
  QX_CO_TRY(auto role, co_await queries::permission_role(*ctx.connection, ctx.request.params.role));
  // The list is confined to a role but not to a project, and the right is likewise asked in system
  // scope.
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageRoles, authz::system_scope()));
  // The id comes from the row that was looked up, so the page query does not depend on how the
  // request named the role.
  co_return co_await page_of_role(*ctx.connection, role.id, ctx.request.list_params);
}

} // namespace

PermissionListService permission_list_service(const PermissionResources& r) {
  return PermissionListService(r.pool, r.rbac, list_permissions);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::PermissionListService);
