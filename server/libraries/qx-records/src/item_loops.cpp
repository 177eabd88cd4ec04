#include "qx/records/item_loops.hpp"

namespace qx::records {

namespace {
// The new version of a row: a copy with a new row id, marked deleted by the request's time and user.
template <class Row, class Id, class Status>
std::vector<Row> deleted_versions(const std::vector<Row>& current, Id Row::*id, Status deleted, AtTime on, UserId by) {
  std::vector<Row> out;
  out.reserve(current.size());
  for (const Row& row : current) {
    Row& version = out.emplace_back(row);
    version.*id = Id::new_id();
    version.status = deleted;
    version.defined_on = on;
    version.defined_by_id = by;
  }
  return out;
}
} // namespace

std::vector<FunctionDB> deleted_functions(const std::vector<FunctionDB>& current, AtTime on, UserId by) {
  return deleted_versions(current, &FunctionDB::id, FunctionStatus::Deleted, on, by);
}

std::vector<TableDB> deleted_tables(const std::vector<TableDB>& current, AtTime on, UserId by) {
  return deleted_versions(current, &TableDB::id, TableStatus::Deleted, on, by);
}

std::vector<TriggerDB> deleted_triggers(const std::vector<TriggerDB>& current, AtTime on, UserId by) {
  return deleted_versions(current, &TriggerDB::id, TriggerStatus::Deleted, on, by);
}

std::vector<DependencyDB> deleted_dependencies(const std::vector<DependencyDB>& current, AtTime on, UserId by) {
  return deleted_versions(current, &DependencyDB::id, DependencyStatus::Deleted, on, by);
}

Result<std::vector<TableDependencyDto>> table_dependencies(const std::vector<std::string>& texts) {
  return convert_each(texts, [](const std::string& text) { return parse_table_dependency_dto(text); });
}

} // namespace qx::records
