/*
 * Answers which fields of a listing may be filtered, matched or ordered by, and turns request text
 * into typed SQL values. Callers first resolve a public field name to a column; the value
 * functions then take that column and look up its type. Filter values, and cursor values without a
 * parser of their own, go through parse_column_value(), which checks the text before the type's
 * parser sees it. Failures come back as ListError results.
 */
#include "qx/objects/lists/definition.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qx/objects/parse.hpp"

namespace qx::objects {

std::string capability_words(const ListField& field) {
  std::string out;
  auto add = [&](bool on, std::string_view word) {
    if (!on)
      return;
    if (!out.empty())
      out += ", ";
    out += word;
  };
  using namespace list_capability;
  const std::uint8_t c = field.capabilities;
  add((c & pagination_by) != 0, "pagination_by");
  add((c & filter) != 0, "filter");
  add((c & filter_like) != 0, "filter_like");
  // order_by is left out when pagination_by is listed: a field with both of these and filter gives
  // "pagination_by, filter".
  add((c & order_by) != 0 && (c & pagination_by) == 0, "order_by");
  return out;
}

namespace {
// A field that has the name but lacks the capability is passed over like an unknown one, so
// callers report both cases with the same error. The result points into d.fields.
const ListField* find_field(const ListDefinition& d, std::string_view name, std::uint8_t capability) {
  for (const ListField& f : d.fields)
    if (f.name == name && f.can(capability))
      return &f;
  return nullptr;
}
} // namespace

Result<std::string_view> ListDefinition::resolve_filter_field(std::string_view field) const {
  if (const ListField* f = find_field(*this, field, list_capability::filter))
    return f->column;
  return fail(ListError::undefined_field(field));
}

Result<std::string_view> ListDefinition::like_column(std::string_view field) const {
  if (const ListField* f = find_field(*this, field, list_capability::filter_like))
    return f->column;
  return fail(ListError::undefined_like_filter(field));
}

Result<std::string_view> ListDefinition::order_column(std::string_view field) const {
  if (const ListField* f = find_field(*this, field, list_capability::order_by))
    return f->column;
  return fail(ListError::undefined_order_by(field));
}

// Looks up by column, not by public field name; the first match wins.
const ListField* ListDefinition::field_of_column(std::string_view column) const {
  for (const ListField& f : fields)
    if (f.column == column)
      return &f;
  return nullptr;
}

const ListValueType* ListDefinition::value_type(std::string_view column) const {
  const ListField* f = field_of_column(column);
  // filter_like alone is not enough to expose a type: the column must also be filterable or
  // orderable.
  if (f == nullptr || !(f->can(list_capability::filter) || f->can(list_capability::order_by)))
    return nullptr;
  return &f->type;
}

void append_expr_col(std::string& out, std::string_view column) {
  out.reserve(out.size() + column.size() + 2);
  out += '"';
  // Doubles each embedded quote so that it cannot end the quoted identifier. For a"b the loop
  // appends a"" and leaves b, giving "a""b" with the outer quotes.
  for (std::size_t quote = column.find('"'); quote != std::string_view::npos; quote = column.find('"')) {
    out.append(column.substr(0, quote + 1));
    out += '"';
    column.remove_prefix(quote + 1);
  }
  out.append(column);
  out += '"';
}

std::string expr_col(std::string_view column) {
  std::string out;
  append_expr_col(out, column);
  return out;
}

// True for well-formed UTF-8 without NUL characters, including empty text. Each round checks one
// character: n is the number of continuation bytes its lead byte calls for, and 9 marks a byte
// that cannot start a character.
bool is_bindable_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c == 0)
      return false;
    std::size_t n = c < 0x80                   ? 0
                    : (c >= 0xC2 && c <= 0xDF) ? 1
                    : (c >= 0xE0 && c <= 0xEF) ? 2
                    : (c >= 0xF0 && c <= 0xF4) ? 3
                                               : 9;
    // Stops at a bad lead byte or a sequence cut short by the end of the text, which also keeps
    // the reads of p[1] to p[n] in bounds. ASCII never enters here, since at least one byte
    // remains.
    if (n == 9 || static_cast<std::size_t>(end - p) <= n)
      return n == 0;
    for (std::size_t i = 1; i <= n; ++i)
      if ((p[i] & 0xC0) != 0x80)
        return false;
    // overlong three-byte forms, surrogates, and code points above U+10FFFF
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] > 0x8F))
      return false;
    p += n + 1;
  }
  return true;
}

// Makes refused text printable for an error message. Control bytes become \xNN; bytes from 0x80 up
// stay readable if the text is otherwise UTF-8, and are all escaped if not.
std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // NULs aside, is the text UTF-8? Checked once: the texts may be long.
  std::string without_nul(text);
  // Without this a single NUL would make the check fail and needlessly escape every non-ASCII
  // character.
  std::replace(without_nul.begin(), without_nul.end(), '\0', ' ');
  const bool valid = is_bindable_text(without_nul);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !valid))
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  return out;
}

Result<std::unique_ptr<TypedSqlValue>> parse_column_value(const ListDefinition& definition, std::string_view column,
                                                          std::string_view text) {
  const ListValueType* type = definition.value_type(column);
  if (type == nullptr)
    return fail(ListError::undefined_field(column));
  // Checked before the type's parser runs, so that parser gets only well-formed text from here.
  // The error carries the escaped form, not the raw bytes.
  if (!is_bindable_text(text))
    return fail(ListError::invalid_field_value(
        ParserError::could_not_parse(escaped_text(text), "a UTF-8 text without NUL characters")));
  Result<std::unique_ptr<TypedSqlValue>> value = type->parse(text);
  if (!value)
    return fail(ListError::invalid_field_value(std::move(value).error()));
  return value;
}

Result<std::unique_ptr<TypedSqlValue>> parse_cursor_value(const ListDefinition& definition, std::string_view column,
                                                          std::string_view text) {
  const ListValueType* type = definition.value_type(column);
  // A type with its own cursor parser gets the text as it came. Other types, and unknown columns,
  // take the ordinary path, which reports the latter as undefined_field.
  if (type != nullptr && type->parse_cursor != nullptr)
    return type->parse_cursor(text);
  return parse_column_value(definition, column, text);
}

Result<std::unique_ptr<TypedSqlValue>> parse_filter_value(const ListDefinition& definition, std::string_view column,
                                                          std::string_view text) {
  Result<std::unique_ptr<TypedSqlValue>> value = parse_column_value(definition, column, text);
  // A value that parses to none is refused, because an SQL comparison with NULL matches no rows;
  // matching NULLs has its own filter form. Parse failures pass through unchanged.
  if (value && (*value)->is_none())
    return fail(ListError::empty_filter_value(column));
  return value;
}

// The flag means "not null", so "null" gives false. On failure the error is a view of the caller's
// text and is valid only as long as that text.
std::expected<bool, std::string_view> parse_null_filter_value(std::string_view text) {
  if (text == "null")
    return false;
  if (text == "not_null")
    return true;
  return std::unexpected(text);
}

} // namespace qx::objects
