/*
 * Builds row filters as small trees of conditions: a leaf tests one column against one value, and
 * a joining node holds parts that must all hold or of which one is enough. Every named filter
 * returns an All node at its root, even around a single test, so callers get one shape. Nothing is
 * shared between calls; each builds and returns a fresh tree by value.
 */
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
template <objects::TypedEnum E> Condition status_is(objects::CatalogColumn column, E status) {
  return Condition::eq(column_ref(column), statement_value(status));
}

// status = 'A' OR status = 'F' on the form's status column.
template <objects::TypedEnum E> Condition active_or_frozen(objects::CatalogColumn column) {
  // E cannot be deduced from the column argument, so callers spell it out. It must have both an
  // Active and a Frozen member.
  return Condition::any({status_is(column, E::Active), status_is(column, E::Frozen)});
}
} // namespace

Condition Condition::eq(ColumnRef column, objects::SqlValue value) {
  Condition c;
  // Only the comparison is set here; join and parts keep their defaults, which is what makes this
  // node a leaf.
  c.equals = Equals{column, std::move(value)};
  return c;
}

// The parts are stored as given: an empty list is neither rejected nor simplified here.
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

Condition tables_active() {
  return Condition::all({status_is(&records::TableDBWithNames::status, objects::TableStatus::Active)});
}

// The filter lists the statuses that pass instead of excluding one, so a status newly added to the
// enum stays out until it is named in active_or_frozen.
Condition tables_with_names_not_deleted() {
  return Condition::all({active_or_frozen<objects::TableStatus>(&records::TableDBWithNames::status)});
}

// Same test as above but on the TableDB column; choose the variant whose row type the query reads.
Condition tables_not_deleted() {
  return Condition::all({active_or_frozen<objects::TableStatus>(&records::TableDB::status)});
}

Condition triggers_active() {
  return Condition::all({status_is(&records::TriggerDBWithNames::status, objects::TriggerStatus::Active)});
}

Condition triggers_not_deleted() {
  return Condition::all({active_or_frozen<objects::TriggerStatus>(&records::TriggerDB::status)});
}

Condition functions_active() {
  return Condition::all({status_is(&records::FunctionDB::status, objects::FunctionStatus::Active)});
}

Condition functions_not_deleted() {
  return Condition::all({active_or_frozen<objects::FunctionStatus>(&records::FunctionDB::status)});
}

Condition dependencies_with_names_active() {
  return Condition::all({status_is(&records::DependencyDBWithNames::status, objects::DependencyStatus::Active)});
}

// Both parts must hold, so a frozen function is left out even when it is enabled.
Condition active_enabled_functions() {
  return Condition::all({status_is(&records::FunctionDB::status, objects::FunctionStatus::Active),
                         Condition::eq(column_ref(&records::FunctionDB::enabled), objects::SqlValue(true))});
}

Condition functions_with_names_not_deleted() {
  return Condition::all({active_or_frozen<objects::FunctionStatus>(&records::FunctionDBWithNames::status)});
}

// The flag is matched both ways: false selects the rows whose system column is false, not every
// row.
Condition tables_not_deleted_by_system(bool system) {
  return Condition::all({active_or_frozen<objects::TableStatus>(&records::TableDBWithNames::status),
                         Condition::eq(column_ref(&records::TableDBWithNames::system), objects::SqlValue(system))});
}

Condition dependencies_active() {
  return Condition::all({status_is(&records::DependencyDB::status, objects::DependencyStatus::Active)});
}

Condition workers_in_status(objects::WorkerStatus status) {
  return Condition::all({status_is(&records::WorkerDBWithNames::status, status)});
}

// All three arguments always take part; none of them has a value that means "do not filter".
Condition workers_by(bool enabled, objects::WorkerType type, objects::WorkerStatus status) {
  return Condition::all(
      {Condition::eq(column_ref(&records::WorkerDBWithNames::worker_enabled), objects::SqlValue(enabled)),
       Condition::eq(column_ref(&records::WorkerDBWithNames::worker_type), statement_value(type)),
       status_is(&records::WorkerDBWithNames::status, status)});
}

} // namespace qx::schema
