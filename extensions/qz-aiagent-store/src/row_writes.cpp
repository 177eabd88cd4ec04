#include "qz/aiagent/row_writes.hpp"

#include "qx/database/pg.hpp"

namespace qz::aiagent {

void append_on_conflict_update(objects::SqlStatement& statement, std::initializer_list<std::string_view> key,
                               std::initializer_list<std::string_view> columns) {
  std::string clause = " ON CONFLICT (";
  bool first = true;
  for (std::string_view column : key) {
    clause += first ? "" : ", ";
    clause += qx::database::quote_identifier(column);
    first = false;
  }
  clause += ") DO UPDATE SET ";
  first = true;
  for (std::string_view column : columns) {
    const std::string quoted = qx::database::quote_identifier(column);
    clause += first ? "" : ", ";
    clause += quoted + " = excluded." + quoted;
    first = false;
  }
  statement.text += clause;
}

} // namespace qz::aiagent
