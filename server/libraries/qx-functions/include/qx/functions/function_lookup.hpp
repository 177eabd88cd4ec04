#pragma once
// Lookups that the function reads share.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::functions::function_lookup {

// The function a collection and function reference name at a time: the newest row then, when it is
// active or frozen; a function deleted by then, or unknown, is the "Function" not-found failure.
// Several functions matching a name give the one with the greatest version id.
boost::asio::awaitable<Result<records::FunctionDBWithNames>> function_at(tower::ApiConnection& db,
                                                                         const objects::AtTime& at,
                                                                         const objects::CollectionIdName& collection,
                                                                         const objects::FunctionIdName& function);

// The cursor text of the fields a function and a function version share; the id for any other.
template <class Row> std::string function_cursor_text(const Row& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::function).value_or(std::string(row.id.text()));
}

// The answer from the fetched rows in statement order; a function's natural id is its id's text.
template <class T>
Result<objects::ListResponse<T>>
function_list_response(const objects::ListParams& params, const objects::ListQueryParams& query, std::vector<T> rows,
                       const std::function<std::string(const T&, std::string_view)>& cursor_text) {
  return objects::list_page<T>(
      params, query, std::move(rows), [](const T& row) { return std::string(row.id.text()); }, cursor_text,
      [](T& row) -> Result<T> { return std::move(row); });
}

} // namespace qx::functions::function_lookup
