#pragma once
// The catalog's schema objects, one factory each, and the small helpers their views are written with.

#include <memory>
#include <string>
#include <string_view>

#include "qx/schema/catalog.hpp"

namespace qx::schema::definitions {

// "t"."c"
inline std::string col(std::string_view table, std::string_view column) { return quote(table) + "." + quote(column); }
// A referenced row's name, or the stored id in square brackets when the joined row is missing.
inline std::string name_or_id(std::string_view joined, std::string_view table, std::string_view column) {
  return "COALESCE(" + std::string(joined) + ".name, '[' || " + std::string(table) + "." + std::string(column) +
         " || ']')";
}
// The creator and modifier names of a row of `table`.
inline std::string created_modified_joins(std::string_view table) {
  return " LEFT JOIN \"users\" AS \"created_by_user\" ON " + col(table, "created_by_id") + " = " +
         col("created_by_user", "id") + " LEFT JOIN \"users\" AS \"modified_by_user\" ON " +
         col(table, "modified_by_id") + " = " + col("modified_by_user", "id");
}
// The columns of `table` named in `columns`, qualified, joined by ", ".
std::string cols(std::string_view table, std::initializer_list<std::string_view> columns);

// Indexes named by the rule: table (or prefix), "___", the columns joined by "__", "___idx".
std::vector<IndexDef> plain_indexes(const std::string& table, std::initializer_list<std::vector<std::string>> sets,
                                    std::string_view prefix = {});

using Object = std::unique_ptr<SchemaTable>;

Object system_object();
Object users_object();
Object groups_object();
Object projects_object();
Object connections_object();
Object collections_object();
Object roles_object();
Object users_roles_object();
Object sessions_object();
Object permissions_object();
Object bundles_object();
Object functions_object();
Object functions_current_object();
Object function_patches_object();
Object function_patches_current_object();
Object function_versions_object();
Object tables_object();
Object tables_current_object();
Object dependencies_object();
Object dependencies_current_object();
Object triggers_object();
Object triggers_current_object();
Object executions_object();
Object transactions_object();
Object physical_function_runs_object();
Object physical_table_data_versions_object();
Object table_partitions_object();
Object workers_object();
Object logical_function_runs_object();
Object lfr_pointers_object();
Object lfr_pointers_current_object();
Object logical_table_data_versions_object();
Object ltdv_pointers_object();
Object ltdv_pointers_current_object();
Object logical_function_run_inputs_object();
Object status_views_object();

// The status summaries that the logical function runs object returns after its own view.
std::vector<ViewDef> status_summary_views();

} // namespace qx::schema::definitions
