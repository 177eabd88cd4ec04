/*
 * Builds SQL conditions on keys: a list of keys becomes one text[] value through text_array, and a
 * schema condition is walked as a tree into comparisons joined by all_of or any_of.
 */
#include "qx/queries/key_conditions.hpp"

namespace qx::queries {

SqlError type_not_found(std::string type_name, std::string_view relation) {
  return SqlError::type_not_found(std::move(type_name), std::string(relation));
}

Sql text_array(std::span<const objects::SqlValue> values) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(values.size());
  for (const objects::SqlValue& value : values)
    texts.push_back(objects::sql_param_text(value));
  return cast(Sql::value(objects::SqlValue(text_array_literal(texts))), "text[]");
}

// A key given twice yields one row, so a join on these keys does not repeat its matches.
Select distinct_keys_select(std::span<const objects::SqlValue> values, std::string_view column) {
  Select keys;
  keys.distinct().column(Sql("unnest(") + text_array(values) + ")", column);
  return keys;
}

// A name that resolves to no id gives an empty array, which matches no row and raises no error.
Sql collection_ids_named(const objects::CollectionName& name) {
  Select ids;
  ids.column(Sql::ident("id"))
      .from("collections_resolved")
      .where(eq(Sql::ident("name"), Sql::value(key_sql_value(name))));
  return Sql::ident("collection_id") + " = ANY(ARRAY" + ids.sub() + ")";
}

// The column has to be of a text type, as PostgreSQL has no operator for integer = text.
Sql any_of_array(Sql column, std::span<const objects::SqlValue> values) {
  return std::move(column) + " = ANY(" + text_array(values) + ")";
}

namespace {
Sql condition_sql_of(const schema::Condition& condition, std::optional<std::string_view> relation) {
  // A comparison ends the descent, and parts are not looked at; otherwise the relation is handed
  // down so that it qualifies the columns at each depth.
  if (condition.equals) {
    const std::string_view column = condition.equals->column.column;
    return eq(relation ? Sql::column(*relation, column) : Sql::ident(column), Sql::value(condition.equals->value));
  }
  std::vector<Sql> parts;
  for (const auto& part : condition.parts)
    parts.push_back(condition_sql_of(part, relation));
  return condition.join == schema::Condition::Join::All ? all_of(parts) : any_of(parts);
}
} // namespace

Sql condition_sql(const schema::Condition& condition) { return condition_sql_of(condition, std::nullopt); }

Sql condition_sql(const schema::Condition& condition, std::string_view relation) {
  return condition_sql_of(condition, relation);
}

} // namespace qx::queries
