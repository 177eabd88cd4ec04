#pragma once
// Conditions of a list statement and the statement text they render into. Columns are written as
// quoted identifiers taken from a list definition; every value is a bound parameter ($n).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

struct ListCondition {
  // In with no values holds for no row.
  enum class Op : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Like, Between, IsNull, IsNotNull, In };

  std::string_view column;
  Op op = Op::Eq;
  std::vector<SqlValue> values; // one operand; two for Between; the pattern for Like; any number for In
  // Like on a column whose values are not text compares the column's text form.
  bool text_column = true;
  std::optional<char> escape; // Like's escape character, written into the statement

  static ListCondition compare(std::string_view column, Op op, SqlValue value) {
    return {column, op, {std::move(value)}, true, std::nullopt};
  }
};

// A LIKE pattern and its escape character, none at first.
struct LikePattern {
  std::string pattern;
  std::optional<char> escape;
};
inline LikePattern like_pattern(std::string_view text) { return {std::string(text), std::nullopt}; }

ListCondition filter_expr_like(std::string_view column, LikePattern pattern, bool text_column = true);
// Both bounds included.
ListCondition filter_expr_between(std::string_view column, SqlValue low, SqlValue high);
ListCondition filter_expr_ge(std::string_view column, SqlValue value);
ListCondition filter_expr_gt(std::string_view column, SqlValue value);
ListCondition filter_expr_in(std::string_view column, std::vector<SqlValue> values);

// A statement under construction: its text and the values bound to its parameters, in order.
struct SqlStatement {
  std::string text;
  std::vector<SqlValue> params;

  // Binds a value and writes its placeholder, with a cast where the value's text alone does not say
  // its type.
  void bind(SqlValue value);
  void append(const ListCondition& condition);

  // The parameters in the driver's text form: nothing for NULL, booleans as true/false, times as
  // ISO date-times in UTC.
  std::vector<std::optional<std::string>> param_texts() const;
};

// The text with which a value is bound.
std::optional<std::string> sql_param_text(const SqlValue& value);

} // namespace qx::objects
