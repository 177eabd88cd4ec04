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

#include "qx/authz/rbac/layers.hpp"
#include "qx/database/sql_statement.hpp"
#include "qx/error.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/objects/types/basic/optional_text.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/params.hpp"

namespace qx::runs::run_reads {

// Every project, or only those of the caller's grants; no grant shows nothing (IN of no value).
inline std::vector<objects::ListCondition> visible_project_conditions(const authz::VisibleProjects& visible) {
  if (visible.all)
    return {};
  std::vector<objects::SqlValue> ids;
  ids.reserve(visible.ids.size());
  for (const objects::ProjectId& id : visible.ids)
    ids.push_back(queries::key_sql_value(id));
  return {objects::filter_expr_in("project_id", std::move(ids))};
}

// The page of the rows in statement order, turned into the records the answer carries; its cursors
// are the rows' own texts of the order column (`cursor_text` of the row and the column), or their ids
// without a requested order.
template <class T, class Row, class CursorText, class Convert>
Result<objects::ListResponse<T>> run_list_page(const objects::ListParams& params, const objects::ListQueryParams& query,
                                               std::vector<Row> rows, CursorText cursor_text, Convert convert) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows)
    ids.push_back(objects::detail::cursor_value_text(row.id));
  objects::ListPageShape shape = QX_TRY(objects::list_page_shape(params, query, ids));
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(std::min(shape.keep, rows.size())), rows.end());
  ids.resize(rows.size());
  if (shape.reverse) {
    std::reverse(rows.begin(), rows.end());
    std::reverse(ids.begin(), ids.end());
  }
  auto cursor = [&](std::size_t i) {
    if (!query.requested_order())
      return ids[i];
    return std::string(cursor_text(rows[i], query.cursor_column()));
  };
  objects::ListResponse<T> out;
  out.list_params = params;
  out.len = rows.size();
  if (shape.has_previous) {
    out.previous = cursor(0);
    out.previous_pagination_id = ids.front();
  }
  if (shape.has_next) {
    out.next = cursor(rows.size() - 1);
    out.next_pagination_id = ids.back();
  }
  out.data.reserve(rows.size());
  for (const Row& row : rows) {
    auto item = QX_TRY(convert(row));
    out.data.push_back(std::move(item));
  }
  return out;
}

} // namespace qx::runs::run_reads
