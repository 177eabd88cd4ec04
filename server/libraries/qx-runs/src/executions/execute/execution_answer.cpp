// The answer of an execute, or of a stored execution's read: the plan with its resolved versions,
// transactions and the runs' input positions.
#include "executions/execute/execute_steps.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qx/objects/versions_order.hpp"
#include "qx/runs/error_codes.hpp"

namespace qx::runs::execute_steps {

namespace {

// One edge of the plan flattened to its function and its table, whichever end each was on. The two
// pointers lead into the plan's graph, so a row must not outlive the plan. relation_cmp orders
// rows by the other fields except versions and reads, which are only carried into the answer.
struct PlanRelationRow {
  const FunctionNode* function;
  const TableNode* table;
  // The index of the edge's variant alternative, so the numbers tested below hold only while the
  // variant keeps its alternatives in this order.
  std::size_t kind; // Output, Trigger, Dependency
  std::vector<std::optional<std::string>> inner;
  // Filled only for a dependency edge that ends at a function: one entry per slot of inner, -1
  // where no run input matches.
  std::vector<std::int32_t> input_idxs;
  TableVersions original;
  std::optional<std::int32_t> output_pos;
  objects::GraphDependency dependency;
  records::ResolvedVersionResponse versions;
  std::vector<records::ExecutionTableDataVersionRead> reads;
};

// Serves both the sort and the dropping of repeats: a result of 0 means the two rows become one
// relation. A field added to the answer must also be compared here, or rows that differ only in it
// would collapse.
std::weak_ordering relation_cmp(const PlanRelationRow& a, const PlanRelationRow& b) {
  if (auto c = std::string_view(a.function->function_version_id.text()) <=>
               std::string_view(b.function->function_version_id.text());
      c != 0)
    return c;
  if (auto c = a.table->table_version_id <=> b.table->table_version_id; c != 0)
    return c;
  if (auto c = a.kind <=> b.kind; c != 0)
    return c;
  // Slots are compared over the shared length first and the shorter list wins a tie, so [A] comes
  // before [A, B]. An empty slot sorts before any id.
  for (std::size_t i = 0; i < a.inner.size() && i < b.inner.size(); ++i)
    if (auto c = a.inner[i] <=> b.inner[i]; c != 0)
      return c;
  if (auto c = a.inner.size() <=> b.inner.size(); c != 0)
    return c;
  for (std::size_t i = 0; i < a.input_idxs.size() && i < b.input_idxs.size(); ++i)
    if (auto c = a.input_idxs[i] <=> b.input_idxs[i]; c != 0)
      return c;
  if (auto c = a.input_idxs.size() <=> b.input_idxs.size(); c != 0)
    return c;
  if (auto c = objects::versions_order(a.original, b.original); c != 0)
    return c;
  // The kinds are equal by now, so testing a's is enough; only an output has a position and only a
  // dependency has its details to break the tie.
  if (a.kind == 0)
    return a.output_pos <=> b.output_pos;
  if (a.kind == 2)
    return a.dependency <=> b.dependency;
  return std::weak_ordering::equivalent;
}

records::FunctionNodeResponse function_response(const FunctionNode& node) {
  return {node.collection_id, node.collection.str(), node.function_version_id, node.name.str(), node.enabled.value()};
}

records::TableNodeResponse table_response(const TableNode& node) {
  return {node.collection_id,    node.collection.str(), node.function_version_id,
          node.table_version_id, node.name.str(),       node.system.value()};
}

// Turns the kind back into the typed edge of the answer. The input positions travel inside
// versions, so they must have been copied there before.
records::PlanRelation relation_response(const PlanRelationRow& r) {
  using V = records::ResolvedVersionResponse;
  if (r.kind == 0)
    return {r.function->function_version_id, r.table->table_version_id,
            records::OutputEdge<V>{r.versions, records::GraphOutput{r.output_pos}}};
  if (r.kind == 1)
    return {r.function->function_version_id, r.table->table_version_id, records::TriggerEdge<V>{r.versions}};
  return {r.function->function_version_id, r.table->table_version_id,
          records::DependencyEdge<V>{r.versions,
                                     records::GraphDependency{r.dependency.dep_pos, r.dependency.self_dependency}}};
}

} // namespace

// Joins each input to its run's function, because the graph's nodes that later look up a position
// know their function id but not their run. An input at dependency 0, version 1 with index 3
// becomes (function, 0, 1) -> 3.
InputPositions input_positions_of(const std::vector<records::LogicalFunctionRunDB>& runs,
                                  const std::vector<records::LogicalFunctionRunInputDB>& inputs) {
  std::unordered_map<std::string, objects::FunctionId> run_function;
  for (const auto& run : runs)
    run_function.emplace(run.id.text(), run.function_id);
  InputPositions input_index;
  for (const auto& input : inputs) {
    if (!input.requirement_input_idx || !input.requirement_dependency_pos)
      continue;
    // An input whose run is not in the list is left out rather than failing the answer.
    auto function = run_function.find(std::string(input.logical_function_run_id.text()));
    if (function == run_function.end())
      continue;
    input_index.emplace(std::tuple(function->second.to_text(), input.requirement_dependency_pos->value(),
                                   input.requirement_version_pos.value()),
                        input.requirement_input_idx->value());
  }
  return input_index;
}

// Works in three passes without touching the database: nodes fill the maps and sets, edges become
// rows, and the sorted rows become relations without repeats. It fails if the trigger is not a
// function, an edge does not join a function and a table, or a filed function's transaction key is
// missing from the map.
Result<records::ExecutionResponse> build_execution_response(const ResolvedPlan& plan, const TransactionMap& map,
                                                            const records::ExecutionDB& execution,
                                                            const InputPositions& input_index) {
  const auto& g = plan.graph;
  const auto* trigger = std::get_if<FunctionNode>(&g.node(plan.trigger_index));
  if (trigger == nullptr)
    return fail(InlineError::at(ApiError::InternalError,
                                "internal error: entered unreachable code: trigger_index must point to a Function node",
                                codes::trigger_not_a_function));

  records::ExecutionResponse out{execution.id,
                                 execution.name,
                                 execution.triggered_on,
                                 execution.trigger_type,
                                 plan_dot(plan),
                                 {},
                                 {},
                                 trigger->function_version_id,
                                 {},
                                 {},
                                 {},
                                 {},
                                 {},
                                 {},
                                 {}};
  // Holds a reference to the answer's own map, so filing a function writes straight into out.
  FiledFunctions filed{out.transactions};
  for (GraphIndex i = 0; i < g.node_count(); ++i) {
    const auto& node = g.node(i);
    const bool triggered = plan.triggered.contains(i);
    if (const auto* f = std::get_if<FunctionNode>(&node)) {
      out.all_functions.insert_or_assign(f->function_version_id, function_response(*f));
      // Untriggered functions are listed in all_functions only and belong to no transaction here.
      if (triggered) {
        out.triggered_functions.insert(f->function_version_id);
        QX_TRY(file_function_node(map, *f, filed));
      }
    } else {
      const auto& t = std::get<TableNode>(node);
      out.all_tables.insert_or_assign(t.table_version_id, table_response(t));
      if (triggered)
        out.created_tables.insert(t.table_version_id);
      (t.system.value() ? out.system_tables : out.user_tables).insert(t.table_version_id);
    }
  }
  // Filed after the loop, the trigger comes behind the triggered functions of its transaction; if
  // the loop filed it already, this adds nothing.
  QX_TRY(file_function_node(map, *trigger, filed));

  std::vector<PlanRelationRow> relations;
  for (const auto& edge : g.edges()) {
    const auto* function = std::get_if<FunctionNode>(&g.node(edge.source));
    const auto* table = std::get_if<TableNode>(&g.node(edge.target));
    // The source was not a function, so the ends are tried the other way round. Two tables leave
    // function null and two functions leave table null, and both cases fail below.
    if (function == nullptr) {
      function = std::get_if<FunctionNode>(&g.node(edge.target));
      table = std::get_if<TableNode>(&g.node(edge.source));
    }
    if (function == nullptr || table == nullptr)
      return fail(InlineError::at(ApiError::InternalError, "internal error: entered unreachable code",
                                  codes::answer_edge_unreachable));
    PlanRelationRow row{function, table, edge.value.index(), {}, {}, {}, std::nullopt, {}, {}, {}};
    const ResolvedVersion& resolved =
        std::visit([](const auto& e) -> const ResolvedVersion& { return e.versions; }, edge.value);
    row.original = resolved.original;
    row.versions.original = resolved.original.to_string();
    for (std::size_t j = 0; j < resolved.inner.size(); ++j) {
      const auto& slot = resolved.inner[j];
      // An unresolved slot stays as an empty entry, so the later slots keep their positions; only
      // resolved ones are added to reads.
      row.inner.push_back(slot ? std::optional(std::string(slot->id.text())) : std::nullopt);
      row.versions.inner.push_back(slot ? std::optional(slot->id) : std::nullopt);
      if (slot)
        row.reads.push_back(*slot);
    }
    if (const auto* output = std::get_if<objects::OutputEdge<ResolvedVersion>>(&edge.value))
      row.output_pos = output->output.output_pos;
    if (const auto* dependency = std::get_if<objects::DependencyEdge<ResolvedVersion>>(&edge.value)) {
      row.dependency = dependency->dependency;
      if (std::get_if<FunctionNode>(&g.node(edge.target)) != nullptr) {
        // Positional versions look up each slot by its own place, others all ask for -1 and share
        // one answer. With three positional slots of which the second has no input, the result
        // might be [4, -1, 5]; two slots that are not positional would give [4, 4].
        const bool by_position = positional(resolved.original);
        for (std::size_t j = 0; j < resolved.inner.size(); ++j) {
          auto found = input_index.find(std::tuple(function->function_id.to_text(), dependency->dependency.dep_pos,
                                                   by_position ? static_cast<std::int32_t>(j) : -1));
          row.input_idxs.push_back(found == input_index.end() ? -1 : found->second);
        }
      }
    }
    row.versions.input_idxs = row.input_idxs;
    relations.push_back(std::move(row));
  }
  // Sorting puts equal rows side by side, which the comparison with the previous row below depends
  // on. Being stable, it keeps the earliest edge first among equals, and that is the one answered.
  std::ranges::stable_sort(relations,
                           [](const PlanRelationRow& a, const PlanRelationRow& b) { return relation_cmp(a, b) < 0; });
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (i > 0 && relation_cmp(relations[i - 1], relations[i]) == 0)
      continue;
    // Keyed by version id, so a version read by several relations is described once.
    for (const auto& read : relations[i].reads)
      out.relations_info.insert_or_assign(read.id, read);
    out.relations.push_back(relation_response(relations[i]));
  }
  return out;
}

} // namespace qx::runs::execute_steps
