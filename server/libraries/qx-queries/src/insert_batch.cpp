/*
 * Turns rows into one INSERT whose values travel as one array per column and are spread back into
 * rows by unnest, so the number of values in the statement follows the columns, not the rows. The
 * row form of add checks and builds, then hands the statement to the other add, which records it
 * beside its entity. A failed check returns before that and leaves the batch as it was.
 */
#include "qx/queries/insert_batch.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qx/queries/statement_error.hpp"

namespace qx::queries {

namespace {

// The array type a column of values of the kind is read from. Texts stay texts, as a bound text meets
// a text column.
SqlText array_type(objects::SqlKind kind) {
  using K = objects::SqlKind;
  switch (kind) {
  case K::Bool: return "boolean[]";
  case K::Int16: return "int2[]";
  case K::Int32: return "int4[]";
  case K::Int64: return "int8[]";
  case K::Float: return "float4[]";
  case K::Double: return "float8[]";
  case K::DateTime: return "timestamptz[]";
  case K::Text:
  case K::Char: break;
  }
  return "text[]";
}

} // namespace

Result<void> InsertBatch::add(std::string_view entity, std::string_view table,
                              std::span<const std::string_view> columns, std::span<const ValueRow> rows) {
  if (rows.empty())
    return {};
  for (const ValueRow& row : rows)
    if (row.size() != columns.size())
      return fail(SqlError::query_error(
          fmt::format("Columns and values length mismatch: {} != {}", columns.size(), row.size())));
  Sql names, arrays;
  // Each column's values go straight into its array's text: no text of its own per value.
  std::size_t size_hint = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const objects::SqlKind kind = objects::sql_kind_of(rows.front()[c]);
    std::string literal;
    literal.reserve(size_hint);
    literal += '{';
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const objects::SqlValue& value = rows[r][c];
      // The array gets a single cast, so the first row sets the kind: an Int32 followed by a Text
      // in one column fails here.
      if (objects::sql_kind_of(value) != kind)
        return fail(SqlError::query_error(fmt::format("Values of two kinds in column {} of {}", columns[c], table)));
      if (r > 0)
        literal += ',';
      // A value without a text becomes the bare word NULL, as PostgreSQL reads a quoted one as a
      // four-letter text.
      if (const auto* text = std::get_if<std::string>(&value))
        append_text_array_element(literal, *text);
      else if (auto other = objects::sql_param_text(value))
        append_text_array_element(literal, *other);
      else
        literal += "NULL";
    }
    literal += '}';
    size_hint = std::max(size_hint, literal.size());
    if (c > 0) {
      names += ", ";
      arrays += ", ";
    }
    names += Sql::ident(columns[c]);
    arrays += cast(Sql::value(objects::SqlValue(std::move(literal))), array_type(kind));
  }
  // unnest steps through the arrays together: {1,2} and {a,b} give the rows (1, a) and (2, b).
  add(entity, (Sql("INSERT INTO ") + Sql::ident(table) + " (" + std::move(names) + ") SELECT * FROM unnest(" +
               std::move(arrays) + ")")
                  .statement());
  return {};
}

void InsertBatch::add(std::string_view entity, SqlStatement statement) {
  // The two lists grow together, so one index finds a statement and its entity.
  entities_.emplace_back(entity);
  statements_.push_back(std::move(statement));
}

} // namespace qx::queries
