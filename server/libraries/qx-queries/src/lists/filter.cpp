/*
 * Turns the text filters of a list request into ListConditions. list_filters_to_condition takes
 * them one by one; list_filter_to_condition matches a filter's field, operator and value, resolves
 * the field to a column and parses the value for that column before it builds the condition. The
 * first error ends the whole call, so a caller gets a condition for each filter or none.
 */
#include "qx/queries/lists/filter.hpp"

#include "qx/objects/parse.hpp"

namespace qx::objects {

// An unescaped * becomes % and . becomes _, while a literal % or _ gets a backslash: a.b*5% gives
// a_b%5\%. A backslash makes the next * or . literal, two stand for one literal backslash, and one
// before another character or at the end is dropped.
std::string glob_to_like_pattern(std::string_view glob) {
  std::string out;
  out.reserve(glob.size() + 8);
  bool escaped = false;
  for (char c : glob) {
    switch (c) {
    case '*':
      out += escaped ? '*' : '%';
      escaped = false;
      break;
    case '.':
      out += escaped ? '.' : '_';
      escaped = false;
      break;
    case '\\':
      if (escaped)
        out += "\\\\";
      escaped = !escaped;
      break;
    case '%':
      out += "\\%";
      escaped = false;
      break;
    case '_':
      out += "\\_";
      escaped = false;
      break;
    default:
      out += c;
      escaped = false;
      break;
    }
  }
  return out;
}

namespace {
using Op = ListCondition::Op;

std::optional<Op> comparison(std::string_view op) {
  if (op == ":eq:")
    return Op::Eq;
  if (op == ":ne:")
    return Op::Ne;
  if (op == ":gt:")
    return Op::Gt;
  if (op == ":ge:")
    return Op::Ge;
  if (op == ":lt:")
    return Op::Lt;
  if (op == ":le:")
    return Op::Le;
  // The pattern, range and null operators end here, and the caller handles them itself.
  return std::nullopt;
}

Result<SqlValue> filter_value(const ListDefinition& d, std::string_view column, std::string_view text) {
  auto value = QX_TRY(parse_filter_value(d, column, text));
  return value->to_sql_value();
}
} // namespace

Result<ListCondition> list_filter_to_condition(const ListDefinition& d, std::string_view filter) {
  if (!is_bindable_text(filter))
    return fail(ListError::invalid_condition(escaped_text(filter)));
  std::optional<FilterEntry> entry = match_filter_entry(filter);
  if (!entry)
    return fail(ListError::invalid_condition(filter));

  if (std::optional<Op> op = comparison(entry->op)) {
    std::string_view column = QX_TRY(d.resolve_filter_field(entry->field));
    SqlValue value = QX_TRY(filter_value(d, column, entry->value));
    if (*op == Op::Gt)
      return filter_expr_gt(column, std::move(value));
    if (*op == Op::Ge)
      return filter_expr_ge(column, std::move(value));
    return ListCondition::compare(column, *op, std::move(value));
  }
  if (entry->op == ":lk:") {
    std::string_view column = QX_TRY(d.like_column(entry->field));
    const ListField* field = d.field_of_column(column);
    // A column without a field of its own counts as text.
    bool text_column = field == nullptr || field->type.kind == SqlKind::Text;
    LikePattern pattern = like_pattern(glob_to_like_pattern(entry->value));
    // glob_to_like_pattern writes its escapes with a backslash, so the pattern has to name the
    // same character.
    pattern.escape = '\\';
    return filter_expr_like(column, std::move(pattern), text_column);
  }
  if (entry->op == ":btw:") {
    std::string_view value = entry->value;
    std::size_t split = value.find("::");
    // Exactly one separator is allowed: 1::5 splits into 1 and 5, while 1::2::3 fails.
    if (split == std::string_view::npos || value.find("::", split + 2) != std::string_view::npos)
      return fail(ListError::invalid_between_condition(filter));
    std::string_view column = QX_TRY(d.resolve_filter_field(entry->field));
    SqlValue min = QX_TRY(filter_value(d, column, value.substr(0, split)));
    SqlValue max = QX_TRY(filter_value(d, column, value.substr(split + 2)));
    return filter_expr_between(column, std::move(min), std::move(max));
  }
  // ":is:", the last operator the pattern admits
  std::string_view column = QX_TRY(d.resolve_filter_field(entry->field));
  auto not_null = parse_null_filter_value(entry->value);
  if (!not_null)
    return fail(ListError::undefined_is_filter(not_null.error()));
  // IS NULL and IS NOT NULL take no operand, so the value stays empty.
  return ListCondition{column, *not_null ? Op::IsNotNull : Op::IsNull, {}, true, std::nullopt};
}

Result<std::vector<ListCondition>> list_filters_to_condition(const ListDefinition& d,
                                                             std::span<const std::string> filters) {
  std::vector<ListCondition> out;
  out.reserve(filters.size());
  for (const std::string& f : filters)
    out.push_back(QX_TRY(list_filter_to_condition(d, f)));
  return out;
}

} // namespace qx::objects
