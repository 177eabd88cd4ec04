#pragma once
// List parameters as a request gives them, their validated query form for one listing, the keyset
// statement that form runs, and the shape of the answer with its cursors.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qx/error.hpp"
#include "qx/objects/lists/condition.hpp"
#include "qx/objects/lists/definition.hpp"

namespace qx::objects {

struct ListParams {
  static constexpr std::uint64_t default_len = 50;

  // The API description of each member.
  static constexpr std::string_view len_description =
      "The desired length for the result list (for now, default is 50).";
  static constexpr std::string_view filter_description = "The filter to apply when creating the result list.";
  static constexpr std::string_view order_by_description = "The sort order of the result list.";
  static constexpr std::string_view previous_description = "The previous value for pagination.";
  static constexpr std::string_view next_description = "The next value for pagination.";
  static constexpr std::string_view pagination_id_description = "The natural ID of the entity used in pagination.";

  std::uint64_t len = default_len;
  std::vector<std::string> filter;
  std::optional<std::string> order_by;
  std::optional<std::string> previous;
  std::optional<std::string> next;
  std::optional<std::string> pagination_id;

  // From decoded query-string pairs: "filter" any number of times, the other five keys at most
  // once, other keys ignored.
  static Result<ListParams> from_query(std::span<const std::pair<std::string, std::string>> pairs);

  friend bool operator==(const ListParams&, const ListParams&) = default;
};

// {"len", "filter", "order_by", "previous", "next", "pagination_id"}, absent texts as null.
boost::json::object to_json(const ListParams& params);

enum class ListDirection : std::uint8_t { Asc, Desc };

struct ListOrder {
  ListDirection direction = ListDirection::Asc;
  std::string_view column;
};

struct ListPagination {
  enum class Page : std::uint8_t { Before, After };

  Page page = Page::After;
  std::string_view cursor_column;
  std::string_view natural_id_column;
  std::shared_ptr<const TypedSqlValue> cursor_value; // typed by the cursor column
  std::shared_ptr<const TypedSqlValue> natural_id;   // typed by the natural-id column
};

// The validated form of a list request for one listing.
class ListQueryParams {
public:
  // Filters, then grouping, then the order, then pagination and cursors; the first failure ends it.
  // `natural` is the direction of the list without order_by (newest first for some listings).
  static Result<ListQueryParams> build(const ListParams& params, const ListDefinition& definition,
                                       ListDirection natural = ListDirection::Asc);

  const ListDefinition& definition() const { return *definition_; }
  // Conditions grouped by column, groups in the order their column first appears.
  const std::vector<std::vector<ListCondition>>& filter_groups() const { return groups_; }
  const std::optional<ListPagination>& pagination() const { return pagination_; }
  std::uint64_t len() const { return len_; }
  const ListOrder& natural_order() const { return natural_order_; }
  const std::optional<ListOrder>& requested_order() const { return requested_order_; }
  // The requested order's column, or the natural id's.
  std::string_view cursor_column() const;

  // LIMIT: one row more than asked for, without overflow and within the database's range.
  std::uint64_t limit() const;

  // SELECT columns (all when empty) FROM the listing's source WHERE the filters, the service's own
  // conditions and the keyset condition, ORDER BY the reading direction, LIMIT len + 1.
  SqlStatement select(std::span<const std::string_view> columns = {},
                      std::span<const ListCondition> own_conditions = {}) const;

  // Writes a sub-query into the statement, binding its values.
  using FromWriter = std::function<void(SqlStatement&)>;
  // As select, the rows read from the sub-query `from` writes, named as the listing's source, in
  // place of the source itself: a listing narrowed by conditions that are not a column's.
  SqlStatement select_from(const FromWriter& from, std::span<const std::string_view> columns = {},
                           std::span<const ListCondition> own_conditions = {}) const;

private:
  ListQueryParams() = default;
  SqlStatement render_select(const FromWriter* from, std::span<const std::string_view> columns,
                             std::span<const ListCondition> own_conditions) const;

  const ListDefinition* definition_ = nullptr;
  std::vector<std::vector<ListCondition>> groups_;
  std::optional<ListPagination> pagination_;
  std::uint64_t len_ = ListParams::default_len;
  ListOrder natural_order_;
  std::optional<ListOrder> requested_order_;
};

// What the fetched rows make of a page: how many to keep, whether to reverse them, which cursors.
struct ListPageShape {
  std::size_t keep = 0;
  bool more = false;
  bool reverse = false;
  bool has_previous = false;
  bool has_next = false;
};
// From the natural ids of the fetched rows in statement order; a repeated id fails with
// NonUniquePaginationKey.
Result<ListPageShape> list_page_shape(const ListParams& params, const ListQueryParams& query,
                                      std::span<const std::string> natural_ids);

template <class T> struct ListResponse {
  ListParams list_params;
  std::uint64_t len = 0;
  std::vector<T> data;
  std::optional<std::string> previous;
  std::optional<std::string> previous_pagination_id;
  std::optional<std::string> next;
  std::optional<std::string> next_pagination_id;
};

// The answer from the fetched rows in statement order. id_text gives a row's natural id as text;
// cursor_text a row's value of an orderable column in its text form (the optional form for a column
// that may be NULL).
template <class T>
Result<ListResponse<T>> make_list_response(const ListParams& params, const ListQueryParams& query, std::vector<T> rows,
                                           const std::function<std::string(const T&)>& id_text,
                                           const std::function<std::string(const T&, std::string_view)>& cursor_text) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const T& row : rows)
    ids.push_back(id_text(row));
  ListPageShape shape = QX_TRY(list_page_shape(params, query, ids));
  rows.resize(shape.keep);
  ids.resize(shape.keep);
  if (shape.reverse) {
    std::reverse(rows.begin(), rows.end());
    std::reverse(ids.begin(), ids.end());
  }
  ListResponse<T> out;
  out.list_params = params;
  out.len = rows.size();
  auto cursor = [&](std::size_t i) {
    return query.requested_order() ? cursor_text(rows[i], query.cursor_column()) : ids[i];
  };
  if (shape.has_previous) {
    out.previous = cursor(0);
    out.previous_pagination_id = ids.front();
  }
  if (shape.has_next) {
    out.next = cursor(rows.size() - 1);
    out.next_pagination_id = ids.back();
  }
  out.data = std::move(rows);
  return out;
}

// The JSON members of a list answer around its items, in their order.
boost::json::object list_response_json(const ListParams& params, boost::json::array data,
                                       const std::optional<std::string>& previous,
                                       const std::optional<std::string>& previous_pagination_id,
                                       const std::optional<std::string>& next,
                                       const std::optional<std::string>& next_pagination_id);

// The JSON form of an answer, each item written by item_json.
template <class T, class ItemJson> boost::json::object to_json(const ListResponse<T>& response, ItemJson item_json) {
  boost::json::array data;
  data.reserve(response.data.size());
  for (const T& item : response.data)
    data.push_back(item_json(item));
  return list_response_json(response.list_params, std::move(data), response.previous, response.previous_pagination_id,
                            response.next, response.next_pagination_id);
}

} // namespace qx::objects
