#pragma once
// The filter grammar of list requests: "<field><operator><value>" texts become conditions on the
// columns of a list definition.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/database/sql_statement.hpp"
#include "qx/error.hpp"
#include "qx/objects/lists/definition.hpp"

namespace qx::objects {

// A glob ("*" any text, "." one character, "\" escapes the next) as a LIKE pattern with the escape
// character "\": "%" and "_" of the glob match themselves.
std::string glob_to_like_pattern(std::string_view glob);

// One filter text as a condition on the column of its field, or the first failure.
Result<ListCondition> list_filter_to_condition(const ListDefinition& definition, std::string_view filter);

// Every filter text in order; the first failing filter ends the conversion.
Result<std::vector<ListCondition>> list_filters_to_condition(const ListDefinition& definition,
                                                             std::span<const std::string> filters);

} // namespace qx::objects
