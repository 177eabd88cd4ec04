#pragma once
// The small name lists of function registration (repeated output tables, table kinds, trigger
// references) and of renaming a project's roles.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/versions.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// Each name given more than once, once, in the order of its second occurrence; names compare exactly.
std::vector<TableNameDto> duplicate_names(const std::vector<TableNameDto>& names);

// The registration's refusal of repeated output tables, when there are any.
Result<> check_no_duplicate_tables(const std::vector<TableNameDto>& tables);

// Each table with its kind from the request's kind map; "R" when the map is absent or lacks it.
std::vector<std::pair<TableNameDto, TableType>>
table_kinds(const std::vector<TableNameDto>& tables, const std::optional<std::map<TableNameDto, TableType>>& kinds);

// Each trigger as its optional collection and its table, read again from its text form; the first
// text that is not a [<COLLECTION>/]<TABLE> ends the list with its parse error.
Result<std::vector<TableTrigger>> trigger_references(const std::vector<TableTriggerDto>& triggers);

// The names of a project's roles: the project's name, "_" and each suffix, as role names; the first
// joined name the role-name rule refuses ends the list with that refusal.
Result<std::vector<RoleName>> project_role_names(std::string_view project, const std::vector<std::string>& suffixes);

} // namespace qx::records
