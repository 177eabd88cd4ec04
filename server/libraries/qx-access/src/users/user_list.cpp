/*
 * Lists users a page at a time, with the caller's filters, order and page. The parameters are
 * built against the list's definition, the page is read with an added condition that keeps system
 * users out, and the rows become read records for the response.
 */
#include <utility>
#include <vector>

#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/tower/service_envelope.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

using objects::ListCondition;

// The order value of a row in the column the list is ordered by, as its cursor carries it.
std::string user_cursor_text(const access::UserRead& row, std::string_view column) {
  // Where the ordering column yields no cursor value, the row's id stands in.
  return objects::cursor_text(row, column, objects::cursor_columns::user_read).value_or(row.id.to_text());
}

// Every authenticated caller may list users; system users are never listed.
asio::awaitable<Result<objects::ListResponse<access::UserRead>>> list_users(UserListService::Ctx& ctx) {
  const objects::ListParams& params = ctx.request.list_params;
  user_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::user_list_definition));
  const ListCondition not_system =
      ListCondition::compare("system", ListCondition::Op::Eq, objects::SqlValue(std::in_place_type<bool>, false));
  // The span points at the local condition without copying it; the local lives in the coroutine's
  // frame and so outlasts the awaited query.
  QX_CO_TRY(auto rows, co_await queries::user_list_page(db, query, std::span<const ListCondition>(&not_system, 1)));
  std::vector<access::UserRead> users;
  users.reserve(rows.size());
  for (const records::UserDBWithNames& row : rows) {
    // A row that cannot be converted fails the whole list instead of being left out.
    QX_CO_TRY(auto user, user_steps::user_read_from_row(row));
    users.push_back(std::move(user));
  }
  co_return objects::make_list_response<access::UserRead>(
      params, query, std::move(users), [](const access::UserRead& row) { return row.id.to_text(); }, user_cursor_text);
}

} // namespace

// No rbac source is handed over, as list_users runs no authorization step.
UserListService user_list_service(const UserResources& r) { return UserListService(r.pool, list_users); }

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserListService);
