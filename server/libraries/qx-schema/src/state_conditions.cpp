#include "qx/schema/state_conditions.hpp"

#include <string>

#include "qx/records/access_rows.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

namespace qx::schema {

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

template <objects::TypedEnum E> Condition status_is(objects::CatalogColumn column, E status) {
  return Condition::eq(column_ref(column), statement_value(status));
}

// status = 'A' OR status = 'F' on the form's status column.
template <objects::TypedEnum E> Condition active_or_frozen(objects::CatalogColumn column) {
  return Condition::any({status_is(column, E::Active), status_is(column, E::Frozen)});
}
} // namespace

Condition Condition::eq(ColumnRef column, objects::SqlValue value) {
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

void Condition::render(objects::SqlStatement& statement) const {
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

Condition tables_active() {
  return Condition::all({status_is(&records::TableDBWithNames::status, objects::TableStatus::Active)});
}

Condition tables_with_names_not_deleted() {
  return Condition::all({active_or_frozen<objects::TableStatus>(&records::TableDBWithNames::status)});
}

Condition tables_not_deleted() {
  return Condition::all({active_or_frozen<objects::TableStatus>(&records::TableDB::status)});
}

Condition triggers_active() {
  return Condition::all({status_is(&records::TriggerDBWithNames::status, objects::TriggerStatus::Active)});
}

Condition functions_active() {
  return Condition::all({status_is(&records::FunctionDB::status, objects::FunctionStatus::Active)});
}

Condition functions_not_deleted() {
  return Condition::all({active_or_frozen<objects::FunctionStatus>(&records::FunctionDB::status)});
}

Condition function_patches_active() {
  return Condition::all({status_is(&records::FunctionPatchDB::status, objects::FunctionStatus::Active)});
}

Condition dependencies_with_names_active() {
  return Condition::all({status_is(&records::DependencyDBWithNames::status, objects::DependencyStatus::Active)});
}

Condition active_enabled_functions() {
  return Condition::all({status_is(&records::FunctionDB::status, objects::FunctionStatus::Active),
                         Condition::eq(column_ref(&records::FunctionDB::enabled), objects::SqlValue(true))});
}

Condition functions_with_names_not_deleted() {
  return Condition::all({active_or_frozen<objects::FunctionStatus>(&records::FunctionDBWithNames::status)});
}

Condition tables_not_deleted_by_system(bool system) {
  return Condition::all({active_or_frozen<objects::TableStatus>(&records::TableDBWithNames::status),
                         Condition::eq(column_ref(&records::TableDBWithNames::system), objects::SqlValue(system))});
}

Condition tables_in_status(objects::TableStatus status) {
  return Condition::all({status_is(&records::TableDBWithNames::status, status)});
}

Condition dependencies_active() {
  return Condition::all({status_is(&records::DependencyDB::status, objects::DependencyStatus::Active)});
}

Condition workers_in_status(objects::WorkerStatus status) {
  return Condition::all({status_is(&records::WorkerDBWithNames::status, status)});
}

Condition workers_by(bool enabled, objects::WorkerType type, objects::WorkerStatus status) {
  return Condition::all(
      {Condition::eq(column_ref(&records::WorkerDBWithNames::worker_enabled), objects::SqlValue(enabled)),
       Condition::eq(column_ref(&records::WorkerDBWithNames::worker_type), statement_value(type)),
       status_is(&records::WorkerDBWithNames::status, status)});
}

std::size_t physical_table_data_version_column(objects::TypeId type) {
  return objects::column_of_type<objects::PhysicalTableDataVersionColumns>(type);
}

} // namespace qx::schema
