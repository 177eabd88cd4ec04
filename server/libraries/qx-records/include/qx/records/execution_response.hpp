#pragma once
// The answer of an execution's creation and read: its identity, its plan as DOT text, and the plan
// as data. The maps and sets come from hashed containers: their order carries no meaning.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/lineage.hpp"
#include "qx/records/plan.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct ExecutionResponse {
  ExecutionId id;
  std::optional<ExecutionName> name;
  TriggeredOn triggered_on;
  TriggerType trigger_type;
  std::string dot;
  FunctionNodes all_functions;
  FunctionVersionSet triggered_functions;
  FunctionVersionId manual_trigger;
  std::unordered_map<TransactionId, std::vector<FunctionVersionId>> transactions;
  TableNodes all_tables;
  TableVersionSet created_tables;
  TableVersionSet system_tables;
  TableVersionSet user_tables;
  std::vector<PlanRelation> relations;
  std::unordered_map<PhysicalTableDataVersionId, ExecutionTableDataVersionRead> relations_info;
};
QX_RECORD(ExecutionResponse,
          (id, name, triggered_on, trigger_type, dot, all_functions, triggered_functions, manual_trigger, transactions,
           all_tables, created_tables, system_tables, user_tables, relations, relations_info))

} // namespace qx::records
