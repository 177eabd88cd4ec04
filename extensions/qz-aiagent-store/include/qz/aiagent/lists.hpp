#pragma once
// The list definitions of the agent store's eight lists: per list, the fields a client may filter
// on, the fields that may order it, the keyset pagination key, and the typed value of each. Filter
// texts become conditions on the list's table; filter and cursor texts become typed statement
// values. No list admits ":lk:".

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/database/sql_statement.hpp"
#include "qx/objects/lists/definition.hpp"
#include "qx/queries/statement.hpp"
#include "qz/aiagent/types.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListParams;
} // namespace qx::objects

namespace qz::aiagent {

enum class AgentList : std::uint8_t {
  Thread,
  Message,
  SessionItem,
  SkillEvent,
  SubagentHistory,
  ConnMeta,
  Registry,
  Embedding
};

const objects::ListDefinition& list_definition(AgentList list);

// One filter text's column and condition.
struct FilterCondition {
  std::string_view column;
  objects::ListCondition condition;
};

// The filter texts in request order; the first failing text ends the conversion with its
// ListError (an input error) and nothing is queried.
Result<std::vector<FilterCondition>> list_filters_to_condition(AgentList list, std::span<const std::string> filters);

// The column of an order-by field, or UndefinedOrderBy with the field.
Result<std::string_view> order_by_column(AgentList list, std::string_view field);

// The validated query of a list request: its filters read by list_filters_to_condition and its
// order-by field by order_by_column, then the cursors; the first failure is the ListError's.
Result<objects::ListQueryParams> list_query_params(AgentList list, const objects::ListParams& params);

} // namespace qz::aiagent
