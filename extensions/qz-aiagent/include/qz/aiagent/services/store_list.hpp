#pragma once
// One listing of the agent store, the same steps for every list: manage_ai first, then the request's
// list parameters and the service's own conditions read as one page of the store's list, the rows
// as views, and the page the parameters ask for.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/lists.hpp"
#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/statements.hpp"
#include "qz/aiagent/store.hpp"
#include "qz/aiagent/views.hpp"

namespace qz::aiagent {

// What differs between the listings: the list, the cursor texts of the list's view, a row's natural
// id as text, and the conditions that keep the rows to the request's owner (none when the list has
// no owners).
template <class Dao, class Ctx> struct StoreList {
  using Read = typename ViewOf<Dao>::type;
  AgentList list;
  std::optional<std::string> (*cursor_text)(const Read&, columns_of<Dao>);
  std::string (*id_text)(const Read&);
  std::vector<qx::objects::ListCondition> (*own_conditions)(const Ctx&) = nullptr;
};

template <class Dao, class Ctx>
boost::asio::awaitable<Result<qx::objects::ListResponse<typename ViewOf<Dao>::type>>>
list_store_rows(Ctx& ctx, const StoreList<Dao, Ctx>& list) {
  using Read = typename ViewOf<Dao>::type;
  QX_CO_CHECK(co_await require_manage_ai(ctx));
  const qx::objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, list_query_params(list.list, params));
  std::vector<qx::objects::ListCondition> own;
  if (list.own_conditions != nullptr)
    own = list.own_conditions(ctx);
  QX_CO_TRY(auto rows, co_await list_rows<Dao>(*ctx.connection, query, own));
  std::vector<Read> views;
  views.reserve(rows.size());
  for (Dao& row : rows)
    views.push_back(view_from_row(std::move(row)));
  const auto cursor_text = list.cursor_text;
  co_return qx::objects::make_list_response<Read>(
      params, query, std::move(views), list.id_text, [cursor_text](const Read& row, std::string_view column) {
        // The column is one of the table's (the list definitions name no other).
        const std::optional<columns_of<Dao>> member = dao_member_named<Dao>(column);
        return member ? cursor_text(row, *member).value_or(std::string()) : std::string();
      });
}

} // namespace qz::aiagent
