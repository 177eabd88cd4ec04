#pragma once
// Conditions on the status and flags of catalog rows: the fixed state conditions of the history
// tables (functions, tables, triggers, dependencies, patches) and the filters the services build
// from given values. A condition is a tree of column = value comparisons joined by AND or OR; it
// goes into a statement through the query steps, every value bound as a parameter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qx/database/sql_statement.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"
#include "qx/schema/columns.hpp"

namespace qx::schema {

// A column of a catalog table or view.
struct ColumnRef {
  std::string_view table;
  std::string_view column;

  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

constexpr ColumnRef column_ref(objects::CatalogColumn column) { return {column.relation, column.name}; }

// Either one comparison (`equals`) or a group of conditions joined by AND (all) or OR (any).
struct Condition {
  enum class Join : std::uint8_t { All, Any };

  struct Equals {
    ColumnRef column;
    objects::SqlValue value;
    friend bool operator==(const Equals&, const Equals&) = default;
  };

  Join join = Join::All;
  std::vector<Condition> parts;
  std::optional<Equals> equals;

  static Condition eq(ColumnRef column, objects::SqlValue value);
  static Condition all(std::vector<Condition> parts);
  static Condition any(std::vector<Condition> parts);

  friend bool operator==(const Condition&, const Condition&) = default;
};

// A typed value as a statement holds it: an enumeration is its stored code as a text.
template <objects::TypedEnum E> objects::SqlValue statement_value(E e) { return to_sql_value(e); }

// State conditions of the record families.
Condition tables_active();                  // tables__with_names: status = 'A'
Condition tables_with_names_not_deleted();  // tables__with_names: status = 'A' OR status = 'F'
Condition tables_not_deleted();             // tables: status = 'A' OR status = 'F'
Condition triggers_active();                // triggers__with_names: status = 'A'
Condition triggers_not_deleted();           // triggers: status = 'A' OR status = 'F'
Condition functions_active();               // functions: status = 'A'
Condition functions_not_deleted();          // functions: status = 'A' OR status = 'F'
Condition dependencies_with_names_active(); // dependencies__with_names: status = 'A'

// Filters the services build.
Condition active_enabled_functions();                      // functions: status = 'A' AND enabled = true
Condition functions_with_names_not_deleted();              // functions__with_names
Condition tables_not_deleted_by_system(bool system);       // tables__with_names, with system = flag
Condition dependencies_active();                           // dependencies: status = 'A'
Condition workers_in_status(objects::WorkerStatus status); // workers__with_names
Condition workers_by(bool enabled, objects::WorkerType type, objects::WorkerStatus status); // workers__with_names

} // namespace qx::schema
