/*
 * Applies one conversion to a whole list. The deleted_* functions pass the current rows to
 * next_versions with their type's Deleted status, the time and the user, and return the resulting
 * rows while the input stays unchanged; table_dependencies parses texts and can fail.
 */
#include "qx/records/item_loops.hpp"

namespace qx::records {

std::vector<FunctionDB> deleted_functions(const std::vector<FunctionDB>& current, AtTime on, UserId by) {
  return next_versions(current, FunctionStatus::Deleted, on, by);
}

std::vector<TableDB> deleted_tables(const std::vector<TableDB>& current, AtTime on, UserId by) {
  return next_versions(current, TableStatus::Deleted, on, by);
}

std::vector<TriggerDB> deleted_triggers(const std::vector<TriggerDB>& current, AtTime on, UserId by) {
  return next_versions(current, TriggerStatus::Deleted, on, by);
}

std::vector<DependencyDB> deleted_dependencies(const std::vector<DependencyDB>& current, AtTime on, UserId by) {
  return next_versions(current, DependencyStatus::Deleted, on, by);
}

Result<std::vector<TableDependency>> table_dependencies(const std::vector<std::string>& texts) {
  return convert_each(texts, [](const std::string& text) { return parse_table_dependency(text); });
}

} // namespace qx::records
