/*
 * Prepares the name lists of a function registration: it finds repeated tables, pairs tables with
 * their kinds, and converts triggers and role names.
 */
#include "qx/records/name_lists.hpp"

#include <unordered_map>

#include "qx/records/item_loops.hpp"

namespace qx::records {

std::vector<TableNameDto> duplicate_names(const std::vector<TableNameDto>& names) {
  // Per name seen: whether it was already yielded.
  std::unordered_map<std::string_view, bool> yielded;
  std::vector<TableNameDto> out;
  for (const TableNameDto& name : names) {
    // The keys are views into the elements of names, which stay in place during the loop.
    // try_emplace leaves an existing entry alone, so first is true only for a new name. Each
    // repeated name is yielded once, at its second occurrence: a, b, b, a, a gives b, a.
    auto [it, first] = yielded.try_emplace(name.view(), false);
    if (!first && !it->second) {
      it->second = true;
      out.push_back(name);
    }
  }
  return out;
}

Result<> check_no_duplicate_tables(const std::vector<TableNameDto>& tables) {
  auto repeated = duplicate_names(tables);
  if (repeated.empty())
    return {};
  RegisterFunctionError error{RegisterFunctionError::Kind::DuplicateTableDefinition, {}, {}, {}, {}};
  for (const TableNameDto& name : repeated)
    error.names.push_back(name.str());
  return fail(std::move(error));
}

std::vector<std::pair<TableNameDto, TableType>>
table_kinds(const std::vector<TableNameDto>& tables, const std::optional<std::map<TableNameDto, TableType>>& kinds) {
  std::vector<std::pair<TableNameDto, TableType>> out;
  out.reserve(tables.size());
  for (const TableNameDto& table : tables) {
    // A table without an entry in kinds, or with no map given, is Regular. Entries for tables
    // outside the list are ignored, and the list's order and repeats are kept.
    TableType kind = TableType::Regular;
    if (kinds) {
      if (auto it = kinds->find(table); it != kinds->end())
        kind = it->second;
    }
    out.emplace_back(table, kind);
  }
  return out;
}

Result<std::vector<TableTrigger>> trigger_references(const std::vector<TableTriggerDto>& triggers) {
  return convert_each(triggers,
                      [](const TableTriggerDto& trigger) { return parse_table_trigger(trigger.to_string()); });
}

Result<std::vector<RoleName>> project_role_names(std::string_view project, const std::vector<std::string>& suffixes) {
  return convert_each(suffixes, [&](const std::string& suffix) {
    // The joined name is validated as a whole: project "demo" and suffix "reader" give
    // "demo_reader".
    std::string name(project);
    name.append("_").append(suffix);
    return RoleName::try_from(std::move(name));
  });
}

} // namespace qx::records
