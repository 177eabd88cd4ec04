#pragma once
// The validated query form of a list request for one listing, the keyset statement that form runs,
// and the answer built from the rows it fetched.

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

#include "qx/database/sql_statement.hpp"
#include "qx/error.hpp"
#include "qx/objects/lists/definition.hpp"
#include "qx/objects/lists/request.hpp"

namespace qx::queries {
class Select;
}

namespace qx::objects {

enum class ListDirection : std::uint8_t { Asc, Desc };

struct ListOrder {
  ListDirection direction = ListDirection::Asc;
  std::string_view column;
};

// One entry of a listing's ORDER BY. `nulls_last` places the NULLs (last when set, first when clear);
// none leaves them where the database puts them.
struct ListOrderEntry {
  std::string_view column;
  ListDirection direction = ListDirection::Asc;
  std::optional<bool> nulls_last;
};
// Appends one entry to a statement's ORDER BY: a store whose tables have order pieces of their own
// orders and pages its listings through them.
using ListOrderAppender = std::function<void(queries::Select&, const ListOrderEntry&)>;

// A relation in which the page of a listing is found for less than its source costs to read: the
// SELECT that yields the source's rows, each with the source's values in `columns`.
struct ListKeySource {
  std::string_view select;
  std::span<const std::string_view> columns;
};

// A name of another table that a listing orders or filters by, through the key its rows name that row
// by (a collection's name by collection_id): `groups` selects every key ("group_key") with its name
// (the listing's `column`). A page in the name's order, or of the rows of some names, is read a group
// after the other, each group's rows in the list's order within it through an index on the key, a
// page's worth at most, and those merged: an order by a name is then read as an order by the key
// sources' columns, which indexes serve.
struct ListGroup {
  std::string_view column;
  std::string_view key;
  std::string_view groups;
};

// The relations that find a listing's pages, cheapest first, and the groups of the names it orders by;
// and, where its source computes what the catalog keeps, a SELECT of the source's rows from what is kept,
// from which a page's rows are read.
struct ListKeys {
  std::span<const ListKeySource> sources;
  std::span<const ListGroup> groups;
  std::string_view page = {};
};

struct ListPagination {
  enum class Page : std::uint8_t { Before, After };

  Page page = Page::After;
  std::string_view cursor_column;
  std::string_view natural_id_column;
  std::shared_ptr<const TypedSqlValue> cursor_value; // typed by the cursor column
  std::shared_ptr<const TypedSqlValue> natural_id;   // typed by the natural-id column
};

// A listing's own readers of its filter texts (into one condition each, in request order, the first
// failure ending them) and of an order-by field (into its column), for a store whose lists have
// readers of their own; they answer what the definition's would.
struct ListReaders {
  std::function<Result<std::vector<ListCondition>>(std::span<const std::string>)> filters;
  std::function<Result<std::string_view>(std::string_view)> order_column;
};

// The validated form of a list request for one listing.
class ListQueryParams {
public:
  // Filters, then grouping, then the order, then pagination and cursors; the first failure ends it.
  // `natural` is the direction of the list without order_by (newest first for some listings).
  static Result<ListQueryParams> build(const ListParams& params, const ListDefinition& definition,
                                       ListDirection natural = ListDirection::Asc);
  // The same, the filters and the order-by field read by the listing's own readers.
  static Result<ListQueryParams> build(const ListParams& params, const ListDefinition& definition,
                                       const ListReaders& readers, ListDirection natural = ListDirection::Asc);

  const ListDefinition& definition() const { return *definition_; }
  std::uint64_t len() const { return len_; }
  const std::optional<ListOrder>& requested_order() const { return requested_order_; }
  // The requested order's column, or the natural id's.
  std::string_view cursor_column() const;

  // LIMIT: one row more than asked for, without overflow and within the database's range.
  std::uint64_t limit() const;

  // SELECT columns (all when empty) FROM the listing's source WHERE the filters, the service's own
  // conditions and the keyset condition, ORDER BY the reading direction, LIMIT len + 1. The ORDER BY
  // entries go through `order` when given, as quoted columns otherwise.
  SqlStatement select(std::span<const std::string_view> columns = {},
                      std::span<const ListCondition> own_conditions = {},
                      const ListOrderAppender* order = nullptr) const;

  // Writes a sub-query into the statement, binding its values.
  using FromWriter = std::function<void(SqlStatement&)>;
  // As select, the rows read from the sub-query `from` writes, named as the listing's source, in
  // place of the source itself: a listing narrowed by conditions that are not a column's.
  SqlStatement select_from(const FromWriter& from, std::span<const std::string_view> columns = {},
                           std::span<const ListCondition> own_conditions = {}) const;

  // What the rows a narrowed listing keeps are read for: the whole narrowed relation (`Rows`), which
  // the page then filters and sorts, or the page's keys (`Keys`, of a key relation), read in the
  // listing's order up to its limit in the same statement, where a writer may join the relation to
  // rows that an index gives in id order, so that the page reads what it keeps and no more.
  enum class NarrowRead { Rows, Keys };
  // Writes the rows that a narrowed listing keeps of a relation (a quoted name or a parenthesized
  // SELECT), each once, as a SELECT of all their columns, binding its values.
  using NarrowWriter = std::function<void(SqlStatement&, std::string_view relation, NarrowRead read)>;
  // As select, or select_from with `narrow`, for a source that is costly to read whole: the page's
  // natural ids are found in the first of `keys` that holds every column the list reads (its
  // filters, the service's conditions, the order and the cursor), through the same conditions and
  // order (with the cursor's column bounded as well, so that an index range can serve it, and the
  // limit a bound value), and only the page's rows are read from the source, one by one by natural
  // id, in the page's order. Without such a relation, the statement of select or select_from.
  // A list ordered by a name of `keys.groups` reads its pages group by group (without `narrow`, and
  // when a key source holds every other column the list reads).
  SqlStatement select_keyed(const ListKeys& keys, std::span<const std::string_view> columns = {},
                            std::span<const ListCondition> own_conditions = {},
                            const NarrowWriter* narrow = nullptr) const;

private:
  ListQueryParams() = default;
  // How the page statement is written: from which relation, and whether for an index range.
  struct Rendering {
    std::string_view source;
    bool bounded = false; // the cursor column bounded alone too, and the limit bound
  };
  // The group whose name the list reads group by group: the list is ordered by the name (its cursor, if
  // any, on a row with a name), or filtered by names one by one; it reads the name of no other group.
  const ListGroup* group_read(std::span<const ListGroup> groups) const;
  // The page's natural ids group by group, from the key relation "list_keys": the groups whose names
  // the list's conditions on the name keep, each group's keys read as a page of their own in the
  // list's order within the group, then those pages merged in the list's order.
  void render_grouped(SqlStatement& s, const ListGroup& group, std::span<const ListCondition> own_conditions) const;
  // WHERE (or AND, once `first` is cleared) each condition group whose column `keep` accepts, then each
  // own condition.
  void render_conditions(SqlStatement& s, bool& first, const std::function<bool(std::string_view)>& keep,
                         std::span<const ListCondition> own_conditions) const;
  // The keyset condition, the cursor column written as `c_col`; nothing without a cursor.
  void render_keyset(SqlStatement& s, const Rendering& rendering, bool& first, const std::string& c_col) const;
  // ORDER BY the entries, each column qualified by the relation `qualifier` names for it (none when empty).
  void render_order(SqlStatement& s, std::span<const ListOrderEntry> entries,
                    const std::function<std::string_view(std::string_view)>& qualifier) const;
  void render_select(SqlStatement& s, const Rendering& rendering, const FromWriter* from,
                     std::span<const std::string_view> columns, std::span<const ListCondition> own_conditions,
                     const ListOrderAppender* order = nullptr) const;
  // With a cursor, whether the keyset compares with < (the page is read descending) or >.
  std::optional<bool> keyset_less() const;
  // The ORDER BY entries in sorting order: the cursor column (its NULLs placed when the order is
  // requested), then the natural id unless it is the cursor column; in the reading direction.
  std::vector<ListOrderEntry> order_entries() const;
  // Whether the relation's columns hold every column the statement reads but `except`.
  bool reads_only(std::span<const std::string_view> columns, std::span<const ListCondition> own_conditions,
                  std::string_view except = {}) const;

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

// The answer from the fetched rows in statement order: the page the rows make, each kept row turned
// into the record the answer carries (convert, which may fail). id_text gives a row's natural id as
// text; cursor_text a row's text of the requested order's column; without a requested order the
// cursors are the ids.
template <class T, class Row, class IdText, class CursorText, class Convert>
Result<ListResponse<T>> list_page(const ListParams& params, const ListQueryParams& query, std::vector<Row> rows,
                                  IdText id_text, CursorText cursor_text, Convert convert) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows)
    ids.push_back(id_text(row));
  ListPageShape shape = QX_TRY(list_page_shape(params, query, ids));
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(std::min(shape.keep, rows.size())), rows.end());
  ids.resize(rows.size());
  if (shape.reverse) {
    std::reverse(rows.begin(), rows.end());
    std::reverse(ids.begin(), ids.end());
  }
  auto cursor = [&](std::size_t i) -> std::string {
    if (!query.requested_order())
      return ids[i];
    return cursor_text(rows[i], query.cursor_column());
  };
  ListResponse<T> out;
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
  for (Row& row : rows) {
    auto item = QX_TRY(convert(row));
    out.data.push_back(std::move(item));
  }
  return out;
}

// The answer of rows that are the records themselves.
template <class T>
Result<ListResponse<T>> make_list_response(const ListParams& params, const ListQueryParams& query, std::vector<T> rows,
                                           const std::function<std::string(const T&)>& id_text,
                                           const std::function<std::string(const T&, std::string_view)>& cursor_text) {
  return list_page<T>(params, query, std::move(rows), id_text, cursor_text,
                      [](T& row) -> Result<T> { return std::move(row); });
}

} // namespace qx::objects
