// The execution's own row.
#include "executions/execute/execute_steps.hpp"

#include <string>

#include <boost/json/serialize.hpp>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/execution_inserts.hpp"

namespace qx::runs::execute_steps {

// The recursion options go in as JSON; every other column as its field binds.
Result<queries::SqlStatement> execution_row_statement(const records::ExecutionDB& execution,
                                                      const objects::RecursionOptions& options) {
  using queries::field_sql_value;
  using queries::Sql;
  // Columns and values are matched by position, so the values below must keep the number and order
  // of the relation's column list.
  queries::Insert insert(rows::executions.name);
  insert.columns(rows::executions.columns);
  // The options are turned into JSON text here and bound as a string; the cast to jsonb in the
  // last value makes the database parse that text into the column's type.
  const std::string stored = boost::json::serialize(objects::recursion_options_to_db(options));
  // Ten values, the options last. A column added to the relation needs its value added here at the
  // same place, or later values shift into the wrong columns.
  insert.row({Sql::value(field_sql_value(execution.id)), Sql::value(field_sql_value(execution.name)),
              Sql::value(field_sql_value(execution.collection_id)), Sql::value(field_sql_value(execution.function_id)),
              Sql::value(field_sql_value(execution.function_version_id)),
              Sql::value(field_sql_value(execution.triggered_on)),
              Sql::value(field_sql_value(execution.triggered_by_id)),
              Sql::value(field_sql_value(execution.trigger_type)), Sql::value(field_sql_value(execution.external_uid)),
              queries::cast(Sql::value(objects::SqlValue(stored)), "jsonb")});
  return insert.statement();
}

} // namespace qx::runs::execute_steps
