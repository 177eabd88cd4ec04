#pragma once
// What the run, execution and transaction listings share: the projects a caller's list may show, and
// the page made of the fetched rows with the cursors of their own column values.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/layers.hpp"
#include "qx/error.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/objects/types/basic/optional_text.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/params.hpp"

namespace qx::runs::run_reads {

// The page of the rows in statement order, turned into the records the answer carries; its cursors
// are the rows' own texts of the order column (`cursor_text` of the row and the column), or their ids
// without a requested order.
template <class T, class Row, class CursorText, class Convert>
Result<objects::ListResponse<T>> run_list_page(const objects::ListParams& params, const objects::ListQueryParams& query,
                                               std::vector<Row> rows, CursorText cursor_text, Convert convert) {
  return objects::list_page<T>(
      params, query, std::move(rows), [](const Row& row) { return objects::detail::cursor_value_text(row.id); },
      [&](const Row& row, std::string_view column) { return std::string(cursor_text(row, column)); },
      [&](const Row& row) { return convert(row); });
}

} // namespace qx::runs::run_reads
