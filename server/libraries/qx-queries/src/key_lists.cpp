#include "qx/queries/key_lists.hpp"

namespace qx::queries {

Sql text_array(std::span<const SqlValue> values) {
  // Every element quoted, with its quotes and backslashes escaped: any text is one element.
  std::string literal = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      literal += ',';
    const std::optional<std::string> text = objects::sql_param_text(values[i]);
    if (!text) {
      literal += "NULL";
      continue;
    }
    literal += '"';
    for (const char ch : *text) {
      if (ch == '"' || ch == '\\')
        literal += '\\';
      literal += ch;
    }
    literal += '"';
  }
  literal += '}';
  return cast(Sql::value(SqlValue(std::move(literal))), "text[]");
}

Sql any_of_array(Sql column, std::span<const SqlValue> values) {
  return std::move(column) + " = ANY(" + text_array(values) + ")";
}

} // namespace qx::queries
