/*
 * Checks the parameters of a list request and renders the SQL for one keyset page. build turns
 * filters, order and cursor into a ListQueryParams, the select functions write a statement from
 * it, and list_page_shape says how to cut, turn and label the rows that come back. keyset_less
 * decides the direction of reading, and order_entries and render_keyset both follow it; changing
 * one alone would skip or repeat rows. The queries ask for one row beyond the page to learn
 * whether more follow.
 */
#include "qx/queries/lists/params.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <boost/json.hpp>

#include "qx/objects/parse.hpp"
#include "qx/queries/lists/filter.hpp"
#include "qx/queries/statement.hpp"

namespace qx::objects {

Result<ListQueryParams> ListQueryParams::build(const ListParams& params, const ListDefinition& definition,
                                               ListDirection natural) {
  const ListReaders readers{
      [&definition](std::span<const std::string> filters) { return list_filters_to_condition(definition, filters); },
      [&definition](std::string_view field) { return definition.order_column(field); }};
  return build(params, definition, readers, natural);
}

Result<ListQueryParams> ListQueryParams::build(const ListParams& params, const ListDefinition& definition,
                                               const ListReaders& readers, ListDirection natural) {
  ListQueryParams q;
  // Only the address is kept, so the definition must outlive the returned object.
  q.definition_ = &definition;
  q.len_ = params.len;

  std::vector<ListCondition> conditions = QX_TRY(readers.filters(params.filter));
  for (ListCondition& c : conditions) {
    // Conditions on one column form a group, later joined by OR, and the groups are joined by AND:
    // Eq a and Eq b on one column with Gt 5 on another mean (a or b) and above 5. A group is
    // created with its first condition, so front() has something to return.
    auto group = std::find_if(q.groups_.begin(), q.groups_.end(),
                              [&](const std::vector<ListCondition>& g) { return g.front().column == c.column; });
    if (group == q.groups_.end())
      q.groups_.push_back({std::move(c)});
    else
      group->push_back(std::move(c));
  }

  if (params.order_by) {
    std::optional<OrderByEntry> entry = match_order_by_entry(*params.order_by);
    if (!entry)
      return fail(ListError::invalid_order_by(*params.order_by));
    std::string_view column = QX_TRY(readers.order_column(entry->field));
    q.requested_order_ = ListOrder{entry->direction == "-" ? ListDirection::Desc : ListDirection::Asc, column};
  }
  // The id takes the direction of a requested order, so that ties run the same way as the column
  // and one comparison direction serves both in the keyset.
  q.natural_order_ = ListOrder{q.requested_order_ ? q.requested_order_->direction : natural, definition.natural_id};

  const bool previous = params.previous.has_value();
  const bool next = params.next.has_value();
  const bool id = params.pagination_id.has_value();
  if (previous && next)
    return fail(ListError::previous_and_next());
  // A cursor needs both its value and the natural id of its row. Either one alone is an error, and
  // neither means the first page.
  if ((previous || next) != id)
    return fail(ListError::missing_pagination_params());
  if (previous || next) {
    ListPagination p;
    p.page = previous ? ListPagination::Page::Before : ListPagination::Page::After;
    // cursor_column reads definition_ and requested_order_, so both must be set by now.
    p.cursor_column = q.cursor_column();
    p.natural_id_column = definition.natural_id;
    p.cursor_value =
        QX_TRY(parse_cursor_value(definition, p.cursor_column, previous ? *params.previous : *params.next));
    p.natural_id = QX_TRY(parse_column_value(definition, p.natural_id_column, *params.pagination_id));
    q.pagination_ = std::move(p);
  }
  return q;
}

std::string_view ListQueryParams::cursor_column() const {
  return requested_order_ ? requested_order_->column : definition_->natural_id;
}

std::uint64_t ListQueryParams::limit() const {
  // One less than the largest signed 64-bit value, so that the sum with the extra row still fits
  // the int64 that is bound. A length of 20 gives a limit of 21.
  constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max() - 1;
  return std::min(len_, most) + 1;
}

SqlStatement ListQueryParams::select(std::span<const std::string_view> columns,
                                     std::span<const ListCondition> own_conditions,
                                     const ListOrderAppender* order) const {
  SqlStatement s;
  render_select(s, {definition_->source}, nullptr, columns, own_conditions, order);
  return s;
}

std::optional<bool> ListQueryParams::keyset_less() const {
  if (!pagination_)
    return std::nullopt;
  const ListDirection d = requested_order_ ? requested_order_->direction : natural_order_.direction;
  // True asks for rows below the cursor. Ascending, the page before it lies below and the page
  // after it above; descending, the two swap.
  return (pagination_->page == ListPagination::Page::Before) == (d == ListDirection::Asc);
}

std::vector<ListOrderEntry> ListQueryParams::order_entries() const {
  auto direction = [](bool desc) { return desc ? ListDirection::Desc : ListDirection::Asc; };
  const bool c_is_n = cursor_column() == definition_->natural_id;
  std::vector<ListOrderEntry> entries;
  if (const std::optional<bool> less = keyset_less()) {
    // Rows are read away from the cursor, so a page before it comes out backwards: before 5 in
    // ascending ids, a limit of 3 gives 4, 3, 2, and list_page_shape tells the caller to turn it
    // round. Nulls count as the greatest value, last when ascending and first when descending, and
    // render_keyset relies on that.
    const bool desc = *less;
    entries.push_back({cursor_column(), direction(desc), requested_order_ ? std::optional(!desc) : std::nullopt});
    // When the list is ordered by the natural id itself, a second entry would only repeat it.
    if (!c_is_n)
      entries.push_back({definition_->natural_id, direction(desc), std::nullopt});
  } else if (requested_order_) {
    const bool desc = requested_order_->direction == ListDirection::Desc;
    entries.push_back({cursor_column(), requested_order_->direction, !desc});
    if (!c_is_n)
      entries.push_back({definition_->natural_id, natural_order_.direction, std::nullopt});
  } else {
    entries.push_back({definition_->natural_id, natural_order_.direction, std::nullopt});
  }
  return entries;
}

SqlStatement ListQueryParams::select_from(const FromWriter& from, std::span<const std::string_view> columns,
                                          std::span<const ListCondition> own_conditions) const {
  SqlStatement s;
  render_select(s, {definition_->source}, &from, columns, own_conditions);
  return s;
}

bool ListQueryParams::reads_only(std::span<const std::string_view> columns,
                                 std::span<const ListCondition> own_conditions, std::string_view except) const {
  // The column in except counts as held even if the relation lacks it. select_keyed passes a
  // group's name there, because render_grouped reads that name from the groups.
  auto held = [&](std::string_view column) {
    return column == except || std::ranges::find(columns, column) != columns.end();
  };
  for (const auto& group : groups_)
    for (const ListCondition& c : group)
      if (!held(c.column))
        return false;
  for (const ListCondition& c : own_conditions)
    if (!held(c.column))
      return false;
  return held(cursor_column()) && held(definition_->natural_id);
}

SqlStatement ListQueryParams::select_keyed(const ListKeys& keys, std::span<const std::string_view> columns,
                                           std::span<const ListCondition> own_conditions,
                                           const NarrowWriter* narrow) const {
  // There are two attempts: first a source that has the group's key and all needed columns except
  // its name, then a source that has them all. The first match wins both times, so the order of
  // keys.sources matters. A narrow writer rules out the grouped read.
  const ListKeySource* found = nullptr;
  const ListGroup* grouped = nullptr;
  if (narrow == nullptr)
    if (const ListGroup* group = group_read(keys.groups))
      for (const ListKeySource& key : keys.sources)
        if (found == nullptr && std::ranges::find(key.columns, group->key) != key.columns.end() &&
            reads_only(key.columns, own_conditions, group->column)) {
          found = &key;
          grouped = group;
        }
  for (const ListKeySource& key : keys.sources)
    if (found == nullptr && reads_only(key.columns, own_conditions))
      found = &key;
  const std::string source = expr_col(definition_->source);
  if (found == nullptr) {
    // Without a fitting source the page is read in one step from the definition's source, or from
    // what the narrow writer makes of it.
    if (narrow == nullptr)
      return select(columns, own_conditions);
    const FromWriter from = [&](SqlStatement& s) { (*narrow)(s, source, NarrowRead::Rows); };
    return select_from(from, columns, own_conditions);
  }
  // The keys relation takes a name of its own within the statement; inlined, it is read as the
  // relation it selects from.
  constexpr std::string_view keys_name = "list_keys";
  SqlStatement s;
  s.text = "WITH " + expr_col(keys_name) + " AS NOT MATERIALIZED (";
  // A narrowed list in another order than its natural id's reads the narrowed rows whole, each once,
  // before it sorts them: the keys' walk in id order would be made for each of them.
  if (narrow == nullptr)
    s.text += found->select;
  else
    (*narrow)(s, "(" + std::string(found->select) + ")",
              cursor_column() == definition_->natural_id ? NarrowRead::Keys : NarrowRead::Rows);
  s.text += ") SELECT ";
  if (columns.empty()) {
    s.text += source + ".*";
  } else {
    for (std::size_t i = 0; i < columns.size(); ++i)
      s.text += (i == 0 ? "" : ", ") + source + "." + expr_col(columns[i]);
  }
  // ARRAY keeps the keys in the order of the inner select, WITH ORDINALITY numbers them from 1,
  // and the closing ORDER BY on that number restores the order, since a join promises none. The
  // full rows are looked up by key only after the limit has cut the list.
  s.text += " FROM unnest(ARRAY(";
  if (grouped != nullptr) {
    render_grouped(s, *grouped, own_conditions);
  } else {
    const std::string_view natural[] = {definition_->natural_id};
    render_select(s, {keys_name, true}, nullptr, natural, own_conditions);
  }
  const std::string id = expr_col(definition_->natural_id);
  s.text += ")) WITH ORDINALITY AS \"page\"(\"key\", \"at\") CROSS JOIN LATERAL (SELECT ";
  if (columns.empty()) {
    s.text += "*";
  } else {
    for (std::size_t i = 0; i < columns.size(); ++i)
      s.text += (i == 0 ? "" : ", ") + expr_col(columns[i]);
  }
  // OFFSET 0 keeps the read of one row a statement of its own, planned for its one key.
  s.text += " FROM " + (keys.page.empty() ? source : "(" + std::string(keys.page) + ") AS " + source) + " WHERE " + id +
            " = \"page\".\"key\" OFFSET 0) AS " + source + " ORDER BY \"page\".\"at\"";
  return s;
}

const ListGroup* ListQueryParams::group_read(std::span<const ListGroup> groups) const {
  auto read = [&](std::string_view column) {
    if (cursor_column() == column)
      return true;
    for (const auto& group : groups_)
      if (group.front().column == column)
        return true;
    return false;
  };
  const ListGroup* out = nullptr;
  for (const ListGroup& group : groups) {
    if (!read(group.column))
      continue;
    if (out != nullptr) // the names of two groups: no key source holds both
      return nullptr;
    out = &group;
  }
  if (out == nullptr)
    return nullptr;
  if (cursor_column() == out->column)
    // A cursor on a row without the name is within no group.
    return !pagination_ || !pagination_->cursor_value->is_none() ? out : nullptr;
  // Filtered by a name alone: the groups are read by their keys when the filters name them one by one.
  for (const auto& group : groups_)
    if (group.front().column == out->column)
      for (const ListCondition& c : group)
        if (c.op != ListCondition::Op::Eq)
          return nullptr;
  return out;
}

// The groups are filtered by name first, then the lateral select takes at most limit() rows from
// each, and the outer select sorts these and cuts again. No group can give the page more than
// limit() rows, so the inner cut loses none: with 3 groups and a limit of 21, at most 63 rows are
// sorted.
void ListQueryParams::render_grouped(SqlStatement& s, const ListGroup& group,
                                     std::span<const ListCondition> own_conditions) const {
  const std::string id = expr_col(definition_->natural_id);
  const bool by_name = cursor_column() == group.column;
  const std::string cursor = by_name ? "\"list_group\"." + expr_col(group.column) : expr_col(cursor_column());
  const std::vector<ListOrderEntry> entries = order_entries();
  s.text += "SELECT \"group_page\"." + id + " FROM (SELECT * FROM (" + std::string(group.groups) + ") AS \"groups\"";
  bool first = true;
  render_conditions(s, first, [&](std::string_view column) { return column == group.column; }, {});
  s.text += ") AS \"list_group\" CROSS JOIN LATERAL (SELECT " + id;
  // The outer ORDER BY needs the cursor column, so the inner select passes it on when it is
  // neither the group's name nor the id.
  if (!by_name && cursor_column() != definition_->natural_id)
    s.text += ", " + cursor;
  // Ordered by the name, a group's rows are the range of its key in the index on the key and the natural
  // id (a range, not an equality: the key would then be a constant to the planner, and the natural id's
  // index as good a walk, which for a group with few rows passes every other group's rows).
  const std::string key = expr_col(group.key);
  if (by_name)
    s.text += " FROM \"list_keys\" WHERE " + key + " >= \"list_group\".\"group_key\" AND " + key +
              " <= \"list_group\".\"group_key\"";
  else
    s.text += " FROM \"list_keys\" WHERE " + key + " = \"list_group\".\"group_key\"";
  first = false;
  render_conditions(
      s, first, [&](std::string_view column) { return column != group.column; }, own_conditions);
  render_keyset(s, {"list_keys", true}, first, cursor);
  // Within a group ordered by its name the rows are in the natural id's order, the name being theirs,
  // the index's order: the key's (one value), then the natural id's.
  std::vector<ListOrderEntry> within(entries.begin() + (by_name ? 1 : 0), entries.end());
  // The name column is not the natural id, so order_entries gave two entries, and dropping the
  // name still leaves the id for front().
  if (by_name)
    within.insert(within.begin(), ListOrderEntry{group.key, within.front().direction, std::nullopt});
  render_order(s, within, [](std::string_view) { return std::string_view(); });
  s.text += " LIMIT ";
  s.bind(static_cast<std::int64_t>(limit()));
  s.text += ") AS \"group_page\"";
  render_order(s, entries, [&](std::string_view column) {
    return column == group.column ? std::string_view("list_group") : std::string_view("group_page");
  });
  s.text += " LIMIT ";
  s.bind(static_cast<std::int64_t>(limit()));
}

void ListQueryParams::render_conditions(SqlStatement& s, bool& first, const std::function<bool(std::string_view)>& keep,
                                        std::span<const ListCondition> own_conditions) const {
  // The flag is shared with the caller, so that filters, own conditions and the keyset together
  // write one WHERE and then only AND.
  auto where = [&] {
    s.text += first ? " WHERE " : " AND ";
    first = false;
  };
  for (const auto& group : groups_) {
    if (!keep(group.front().column))
      continue;
    where();
    // AND binds tighter than OR, so without the brackets a second filter on the column would
    // escape the other conditions.
    s.text += "(";
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i != 0)
        s.text += " OR ";
      s.append(group[i]);
    }
    s.text += ")";
  }
  // Own conditions are joined by AND one by one and do not pass through keep, which is why
  // render_grouped hands over an empty list when it filters the groups.
  for (const ListCondition& c : own_conditions) {
    where();
    s.text += "(";
    s.append(c);
    s.text += ")";
  }
}

void ListQueryParams::render_keyset(SqlStatement& s, const Rendering& rendering, bool& first,
                                    const std::string& c_col) const {
  using Op = ListCondition::Op;
  const std::optional<bool> less = keyset_less();
  if (!less)
    return;
  const std::string source = expr_col(rendering.source);
  const std::string n_col = expr_col(definition_->natural_id);
  const bool c_is_n = cursor_column() == definition_->natural_id;
  const Op o = *less ? Op::Lt : Op::Gt;
  const std::string o_text = *less ? " < " : " > ";
  auto by_id = [&] {
    s.text += n_col + o_text;
    s.bind(pagination_->natural_id->to_sql_value());
  };
  s.text += first ? " WHERE " : " AND ";
  first = false;
  s.text += "(";
  if (c_is_n) {
    by_id();
  } else if (pagination_->cursor_value->is_none()) {
    // With nulls as the greatest value, only further nulls can follow a null cursor upwards, while
    // below it come the nulls with a smaller id and then the rows that have a value.
    s.text += "(" + c_col + " IS NULL AND ";
    by_id();
    s.text += ")";
    if (o == Op::Lt)
      s.text += " OR " + c_col + " IS NOT NULL";
  } else {
    // A cursor text carries a time in milliseconds while the column keeps microseconds: compare
    // with the cursor row's own value, found by its natural id within the cursor's millisecond,
    // so rows of the same millisecond are neither skipped nor repeated. Without that row, the
    // text's value stands.
    const ListValueType* c_type = definition_->value_type(cursor_column());
    // Say the cursor text ends in .123 and its row holds .123456. Ascending, a comparison with
    // .123 would return that row again, while its own value goes on to .123457.
    const bool exact_time = c_type != nullptr && c_type->kind == SqlKind::DateTime;
    auto cursor_value = [&] {
      if (!exact_time) {
        s.bind(pagination_->cursor_value->to_sql_value());
        return;
      }
      // For an index range, one subquery: a query's condition on a source under row-level
      // security becomes an index condition only when it is leakproof, which COALESCE is not.
      if (rendering.bounded) {
        // An aggregate without GROUP BY returns a row even when nothing matches, so COALESCE still
        // gets to supply the text's value.
        s.text += "(SELECT COALESCE(min(" + c_col + "), ";
        s.bind(pagination_->cursor_value->to_sql_value());
        s.text += ") FROM " + source + " WHERE " + n_col + " = ";
      } else {
        s.text += "COALESCE((SELECT min(" + c_col + ") FROM " + source + " WHERE " + n_col + " = ";
      }
      s.bind(pagination_->natural_id->to_sql_value());
      s.text += " AND date_trunc('milliseconds', " + c_col + ") = date_trunc('milliseconds', ";
      s.bind(pagination_->cursor_value->to_sql_value());
      s.text += "))";
      if (rendering.bounded)
        return;
      s.text += ", ";
      s.bind(pagination_->cursor_value->to_sql_value());
      s.text += ")";
    };
    // Ascending, the nulls come after the values, so a page after a value has to include them.
    const bool nulls_after = o == Op::Gt && pagination_->cursor_value->is_optional();
    // The same rows, with the column's range first: an index on the column serves it.
    if (rendering.bounded && !nulls_after) {
      // The range repeats what the OR implies: c <= v AND ((c < v) OR (c = v AND id < n)). It is
      // left out when nulls must follow, because c >= v is not true for a null and would remove
      // those rows.
      s.text += c_col + (o == Op::Lt ? " <= " : " >= ");
      cursor_value();
      s.text += " AND (";
    }
    s.text += "(" + c_col + o_text;
    cursor_value();
    s.text += ") OR (" + c_col + " = ";
    cursor_value();
    s.text += " AND ";
    by_id();
    s.text += ")";
    if (nulls_after)
      s.text += " OR " + c_col + " IS NULL";
    if (rendering.bounded && !nulls_after)
      s.text += ")";
  }
  s.text += ")";
}

void ListQueryParams::render_order(SqlStatement& s, std::span<const ListOrderEntry> entries,
                                   const std::function<std::string_view(std::string_view)>& qualifier) const {
  queries::Select ordered;
  for (const ListOrderEntry& entry : entries) {
    const queries::Nulls nulls = !entry.nulls_last ? queries::Nulls::Default
                                                   : (*entry.nulls_last ? queries::Nulls::Last : queries::Nulls::First);
    const std::string_view of = qualifier(entry.column);
    ordered.order_by(of.empty() ? queries::Sql::ident(entry.column) : queries::Sql::column(of, entry.column),
                     entry.direction == ListDirection::Desc ? queries::Direction::Desc : queries::Direction::Asc,
                     nulls);
  }
  s.text += " ORDER BY ";
  ordered.order_by_list().render(s);
}

void ListQueryParams::render_select(SqlStatement& s, const Rendering& rendering, const FromWriter* from,
                                    std::span<const std::string_view> columns,
                                    std::span<const ListCondition> own_conditions,
                                    const ListOrderAppender* order) const {
  s.text += "SELECT ";
  if (columns.empty()) {
    s.text += "*";
  } else {
    for (std::size_t i = 0; i < columns.size(); ++i)
      s.text += (i == 0 ? "" : ", ") + expr_col(columns[i]);
  }
  const std::string source = expr_col(rendering.source);
  s.text += " FROM ";
  if (from != nullptr) {
    s.text += "(";
    (*from)(s);
    s.text += ") AS ";
  }
  s.text += source;

  bool first = true;
  render_conditions(
      s, first, [](std::string_view) { return true; }, own_conditions);
  render_keyset(s, rendering, first, expr_col(cursor_column()));

  const std::vector<ListOrderEntry> entries = order_entries();
  if (order != nullptr) {
    queries::Select ordered;
    for (const ListOrderEntry& entry : entries)
      (*order)(ordered, entry);
    s.text += " ORDER BY ";
    ordered.order_by_list().render(s);
  } else {
    render_order(s, entries, [](std::string_view) { return std::string_view(); });
  }
  s.text += " LIMIT ";
  if (rendering.bounded)
    s.bind(static_cast<std::int64_t>(limit()));
  else
    s.text += std::to_string(limit());
}

Result<ListPageShape> list_page_shape(const ListParams& params, const ListQueryParams& query,
                                      std::span<const std::string> natural_ids) {
  // The set holds views into natural_ids, which outlives it. The extra row is checked too, since a
  // repeated id would leave a cursor without one definite row to point to.
  std::unordered_set<std::string_view> seen;
  seen.reserve(natural_ids.size());
  for (const std::string& id : natural_ids)
    if (!seen.insert(id).second)
      return fail(ListError::non_unique_pagination_key(query.definition().record, id));
  ListPageShape shape;
  // With a length of 2 and the fetched ids 4, 3, 2, more is true and the first two are kept;
  // reverse then makes them 3, 4. The extra row is the farthest from the cursor, so the cut has to
  // come before the turn.
  shape.more = natural_ids.size() > params.len;
  shape.keep = shape.more ? static_cast<std::size_t>(params.len) : natural_ids.size();
  shape.reverse = params.previous.has_value();
  const bool any = shape.keep != 0;
  // A page reached from a cursor is taken to have rows on the side it came from, so only the far
  // side depends on the extra row. An empty page reports neither side. That includes a length of
  // 0, where one row may be fetched but none is kept.
  shape.has_previous = any && (params.previous ? shape.more : params.next.has_value());
  shape.has_next = any && (shape.more || params.previous.has_value());
  return shape;
}

} // namespace qx::objects
