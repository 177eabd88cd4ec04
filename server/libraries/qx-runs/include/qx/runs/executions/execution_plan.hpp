#pragma once
// The plan of one execution: the graph of functions and tables it involves, the nodes it runs or
// writes (the trigger and everything its outputs trigger) and the trigger's node; its DOT text; the
// checks that it can be carried out in order; and the grouping of its functions into transactions.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/records/catalog_graph.hpp"
#include "qx/records/plan.hpp"
#include "qx/records/rows/functions.hpp"

namespace qx::runs {

template <class V> struct ExecutionPlanOf {
  objects::QxGraph<objects::FunctionNode, objects::TableNode, V> graph;
  std::unordered_set<objects::GraphIndex> triggered;
  objects::GraphIndex trigger_index = 0;
};
using ExecutionPlan = ExecutionPlanOf<objects::TableVersions>;

// What one edge's versions resolved to: per position, the physical version bound to it then, if any.
struct ResolvedVersion {
  objects::TableVersions original;
  std::vector<std::optional<records::ExecutionTableDataVersionRead>> inner;
};
using ResolvedPlan = ExecutionPlanOf<ResolvedVersion>;

// The failures of planning; the code is the variant's value.
struct ExecutionPlannerError {
  static constexpr std::string_view type_name = "ExecutionPlannerError";
  enum class Variant : std::uint16_t {
    CyclicTrigger = 0,
    CyclicDependency = 1,
    CyclicTransaction = 2,
    InvalidTrigger = 5000
  };
  Variant variant;
  std::string first;
  std::string second;

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

// The plan over the graph read for the request, started by the function of the row.
Result<ExecutionPlan> build_execution_plan(objects::CatalogGraph graph, const records::FunctionDBWithNames& row);

// Refuses a plan whose functions cannot be ordered by triggers, by data dependencies (a function may
// read its own output) or, once grouped, by transactions.
Result<void> check_plan_acyclic(const ExecutionPlan& plan, objects::TransactionBy transaction_by);

// "F": the function version's id; "C": the collection's id.
std::string transaction_key(const objects::FunctionNode& node, objects::TransactionBy transaction_by);
// "F" or "C", as the transactions table stores the grouping.
std::string transaction_by_text(objects::TransactionBy transaction_by);

// The plan as DOT text: nodes by index with their labels, then the edges, dependencies labelled with
// their versions.
std::string plan_dot(const ResolvedPlan& plan);

} // namespace qx::runs
