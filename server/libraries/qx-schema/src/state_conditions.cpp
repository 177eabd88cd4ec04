#include "qx/schema/state_conditions.hpp"

#include <string>

#include "qx/records/access_rows.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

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

template <TypedEnum E> Condition status_is(CatalogColumn column, E status) {
  return Condition::eq(column_ref(column), statement_value(status));
}

// status = 'A' OR status = 'F' on the form's status column.
template <TypedEnum E> Condition active_or_frozen(CatalogColumn column) {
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

Condition tables_active() { return Condition::all({status_is(&TableDBWithNames::status, TableStatus::Active)}); }

Condition tables_with_names_not_deleted() {
  return Condition::all({active_or_frozen<TableStatus>(&TableDBWithNames::status)});
}

Condition tables_not_deleted() { return Condition::all({active_or_frozen<TableStatus>(&TableDB::status)}); }

Condition triggers_active() { return Condition::all({status_is(&TriggerDBWithNames::status, TriggerStatus::Active)}); }

Condition functions_active() { return Condition::all({status_is(&FunctionDB::status, FunctionStatus::Active)}); }

Condition functions_not_deleted() { return Condition::all({active_or_frozen<FunctionStatus>(&FunctionDB::status)}); }

Condition function_patches_active() {
  return Condition::all({status_is(&FunctionPatchDB::status, FunctionStatus::Active)});
}

Condition dependencies_with_names_active() {
  return Condition::all({status_is(&DependencyDBWithNames::status, DependencyStatus::Active)});
}

Condition active_enabled_functions() {
  return Condition::all({status_is(&FunctionDB::status, FunctionStatus::Active),
                         Condition::eq(column_ref(&FunctionDB::enabled), SqlValue(true))});
}

Condition functions_with_names_not_deleted() {
  return Condition::all({active_or_frozen<FunctionStatus>(&FunctionDBWithNames::status)});
}

Condition tables_not_deleted_by_system(bool system) {
  return Condition::all({active_or_frozen<TableStatus>(&TableDBWithNames::status),
                         Condition::eq(column_ref(&TableDBWithNames::system), SqlValue(system))});
}

Condition tables_in_status(TableStatus status) {
  return Condition::all({status_is(&TableDBWithNames::status, status)});
}

Condition dependencies_active() { return Condition::all({status_is(&DependencyDB::status, DependencyStatus::Active)}); }

Condition workers_in_status(WorkerStatus status) {
  return Condition::all({status_is(&WorkerDBWithNames::status, status)});
}

Condition workers_by(bool enabled, WorkerType type, WorkerStatus status) {
  return Condition::all({Condition::eq(column_ref(&WorkerDBWithNames::worker_enabled), SqlValue(enabled)),
                         Condition::eq(column_ref(&WorkerDBWithNames::worker_type), statement_value(type)),
                         status_is(&WorkerDBWithNames::status, status)});
}

std::size_t physical_table_data_version_column(TypeId type) {
  return column_of_type<PhysicalTableDataVersionColumns>(type);
}

} // namespace qx::objects::dxo
