#include "qx/schema/state_conditions.hpp"

#include <string>

#include "qx/records/rows/data_versions.hpp"

namespace qx::objects::dxo {

namespace {
void quoted(std::string& out, std::string_view ident) {
  out += '"';
  for (char c : ident) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
}

template <CatalogForm F, TypedEnum E> Condition status_is(F column, E status) {
  return Condition::eq(column_ref(column), statement_value(status));
}

// status = 'A' OR status = 'F' on the form's status column.
template <CatalogForm F, TypedEnum E> Condition active_or_frozen(F column) {
  return Condition::any({status_is(column, E::Active), status_is(column, E::Frozen)});
}
} // namespace

Condition Condition::eq(ColumnRef column, SqlValue value) {
  Condition c;
  c.equals = Equals{column, std::move(value)};
  return c;
}

Condition Condition::all(std::vector<Condition> parts) {
  Condition c;
  c.join = Join::All;
  c.parts = std::move(parts);
  return c;
}

Condition Condition::any(std::vector<Condition> parts) {
  Condition c;
  c.join = Join::Any;
  c.parts = std::move(parts);
  return c;
}

Condition Condition::negate() const {
  Condition c = *this;
  c.negated = !c.negated;
  return c;
}

void Condition::render(SqlStatement& statement) const {
  if (negated)
    statement.text += "NOT (";
  if (equals) {
    quoted(statement.text, equals->column.table);
    statement.text += '.';
    quoted(statement.text, equals->column.column);
    statement.text += " = ";
    statement.bind(equals->value);
  } else if (parts.empty()) {
    statement.text += join == Join::All ? "TRUE" : "FALSE";
  } else if (parts.size() == 1) {
    parts.front().render(statement);
  } else {
    statement.text += '(';
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i != 0)
        statement.text += join == Join::All ? " AND " : " OR ";
      parts[i].render(statement);
    }
    statement.text += ')';
  }
  if (negated)
    statement.text += ')';
}

Condition tables_active() { return Condition::all({status_is(TableWithNamesColumns::Status, TableStatus::Active)}); }

Condition tables_with_names_not_deleted() {
  return Condition::all({active_or_frozen<TableWithNamesColumns, TableStatus>(TableWithNamesColumns::Status)});
}

Condition tables_not_deleted() {
  return Condition::all({active_or_frozen<TableColumns, TableStatus>(TableColumns::Status)});
}

Condition triggers_active() {
  return Condition::all({status_is(TriggerWithNamesColumns::Status, TriggerStatus::Active)});
}

Condition functions_active() { return Condition::all({status_is(FunctionColumns::Status, FunctionStatus::Active)}); }

Condition functions_not_deleted() {
  return Condition::all({active_or_frozen<FunctionColumns, FunctionStatus>(FunctionColumns::Status)});
}

Condition function_patches_active() {
  return Condition::all({status_is(FunctionPatchColumns::Status, FunctionStatus::Active)});
}

Condition dependencies_with_names_active() {
  return Condition::all({status_is(DependencyWithNamesColumns::Status, DependencyStatus::Active)});
}

Condition active_enabled_functions() {
  return Condition::all({status_is(FunctionColumns::Status, FunctionStatus::Active),
                         Condition::eq(column_ref(FunctionColumns::Enabled), SqlValue(true))});
}

Condition functions_with_names_not_deleted() {
  return Condition::all({active_or_frozen<FunctionWithNamesColumns, FunctionStatus>(FunctionWithNamesColumns::Status)});
}

Condition tables_not_deleted_by_system(bool system) {
  return Condition::all({active_or_frozen<TableWithNamesColumns, TableStatus>(TableWithNamesColumns::Status),
                         Condition::eq(column_ref(TableWithNamesColumns::System), SqlValue(system))});
}

Condition tables_in_status(TableStatus status) {
  return Condition::all({status_is(TableWithNamesColumns::Status, status)});
}

Condition dependencies_active() {
  return Condition::all({status_is(DependencyColumns::Status, DependencyStatus::Active)});
}

Condition workers_in_status(WorkerStatus status) {
  return Condition::all({status_is(WorkerWithNamesColumns::Status, status)});
}

Condition workers_by(bool enabled, WorkerType type, WorkerStatus status) {
  return Condition::all({Condition::eq(column_ref(WorkerWithNamesColumns::WorkerEnabled), SqlValue(enabled)),
                         Condition::eq(column_ref(WorkerWithNamesColumns::WorkerType), statement_value(type)),
                         status_is(WorkerWithNamesColumns::Status, status)});
}

std::size_t physical_table_data_version_column(TypeId type) {
  return column_of_type<PhysicalTableDataVersionColumns, PhysicalTableDataVersionId, ProjectId, CollectionId, TableId,
                        TableName, TableVersionId, FunctionVersionId, std::optional<FunctionVersionId>, ExecutionId,
                        TransactionId, PhysicalFunctionRunId, TableFunctionParamPos, TriggeredOn, BasePath,
                        std::optional<HasData>, std::optional<SchemaChanged>, std::optional<ColumnCount>,
                        std::optional<RowCount>, std::optional<ByteCount>, std::optional<SchemaHash>,
                        std::optional<PhysicalTableDataVersionId>>(type);
}

} // namespace qx::objects::dxo
