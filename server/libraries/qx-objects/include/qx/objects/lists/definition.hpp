#pragma once
// A list definition: for one listed record, the view its rows come from, its natural id, and per
// list field the view column it reads, the value type of that column and what a client may do with
// it (filter, like, order by). Every column that reaches a statement comes from here, never from the
// request's text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/objects/lists/list_error.hpp"
#include "qx/objects/lists/value_type.hpp"

namespace qx::objects {

// What a client may do with a field; the words are those of the API description.
namespace list_capability {
inline constexpr std::uint8_t pagination_by = 1; // the natural id; implies order_by
inline constexpr std::uint8_t filter = 2;        // :eq: :ne: :gt: :ge: :lt: :le: :btw: :is:
inline constexpr std::uint8_t filter_like = 4;   // :lk:
inline constexpr std::uint8_t order_by = 8;
} // namespace list_capability

struct ListField {
  std::string_view name;   // as clients write it
  std::string_view column; // the view column it reads
  ListValueType type;
  std::uint8_t capabilities = 0;
  // Whether the API description names the field's capabilities; a few that lists take are not told.
  bool announced = true;

  // One capability of list_capability.
  constexpr bool can(std::uint8_t capability) const {
    using namespace list_capability;
    return (capabilities & capability) != 0 || (capability == order_by && (capabilities & pagination_by) != 0);
  }
};

// The words of a field's capabilities joined by ", " in the order pagination_by, filter,
// filter_like, order_by; empty for a field with none. The natural id shows pagination_by alone for
// its ordering.
std::string capability_words(const ListField& field);

struct ListDefinition {
  std::string_view record;     // the listed record's type path, named in NonUniquePaginationKey
  std::string_view source;     // the view or table the rows come from
  std::string_view natural_id; // the column of the natural id
  std::span<const ListField> fields;

  // Field name (exact, case-sensitive) to column, per capability; the capability's error otherwise.
  Result<std::string_view> resolve_filter_field(std::string_view field) const;
  Result<std::string_view> like_column(std::string_view field) const;
  Result<std::string_view> order_column(std::string_view field) const;

  // The field that reads a column; the natural id's field for natural_id.
  const ListField* field_of_column(std::string_view column) const;
  // The value type of a column, when the column can be filtered or ordered by in this listing.
  const ListValueType* value_type(std::string_view column) const;
};

// Whether a text can be bound as it is: UTF-8 without NUL characters. The database refuses the
// others, and a driver taking C strings would cut the text at the first NUL.
bool is_bindable_text(std::string_view text);
// The text with its NUL characters, control characters and bytes that are not UTF-8 escaped, for
// messages.
std::string escaped_text(std::string_view text);

// The column as it appears in a statement: a double-quoted identifier, not qualified by the view.
std::string expr_col(std::string_view column);
// The same, appended to `out`.
void append_expr_col(std::string& out, std::string_view column);

// A column's typed value from a filter value or cursor text. A column without a value type in this
// listing: UndefinedField with the column's name; a text that does not read: InvalidFieldValue.
Result<std::unique_ptr<TypedSqlValue>> parse_column_value(const ListDefinition& definition, std::string_view column,
                                                          std::string_view text);
// A cursor text of the column: read by the value type's own cursor reader where it has one, otherwise
// as parse_column_value reads it.
Result<std::unique_ptr<TypedSqlValue>> parse_cursor_value(const ListDefinition& definition, std::string_view column,
                                                          std::string_view text);

// As parse_column_value, and a value that holds nothing ("" or "~" on a column that may be NULL)
// fails with EmptyFilterValue naming the column.
Result<std::unique_ptr<TypedSqlValue>> parse_filter_value(const ListDefinition& definition, std::string_view column,
                                                          std::string_view text);
// The operand of :is:: "null" gives false (IS NULL), "not_null" true (IS NOT NULL); any other text
// comes back as the error.
std::expected<bool, std::string_view> parse_null_filter_value(std::string_view text);

} // namespace qx::objects
