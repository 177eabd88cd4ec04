/*
 * Builds a match of a column against many keys: any_of_array compares it with the single text[]
 * value that text_array makes from the keys' texts.
 */
#include "qx/queries/key_lists.hpp"

namespace qx::queries {

Sql text_array(std::span<const SqlValue> values) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(values.size());
  for (const SqlValue& value : values)
    texts.push_back(objects::sql_param_text(value));
  return cast(Sql::value(SqlValue(text_array_literal(texts))), "text[]");
}

Sql any_of_array(Sql column, std::span<const SqlValue> values) {
  return std::move(column) + " = ANY(" + text_array(values) + ")";
}

} // namespace qx::queries
