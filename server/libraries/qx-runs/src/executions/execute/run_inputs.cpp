// The runs' inputs: per dependency or trigger edge into a triggered function, one row per version
// position resolved at the trigger time.
#include "executions/execute/execute_steps.hpp"
#include "qx/records/builders.hpp"
#include "qx/runs/error_codes.hpp"

#include <algorithm>
#include <compare>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qx::runs::execute_steps {

// Tells whether the place of a version within the request has a meaning of its own. For a Range,
// List or New the rows are numbered from 0; for other forms they get -1.
bool positional(const TableVersions& versions) {
  return std::holds_alternative<TableVersions::Range>(versions.value) ||
         std::holds_alternative<TableVersions::List>(versions.value) ||
         std::holds_alternative<TableVersions::New>(versions.value);
}

// Trigger edges have no dependency position and give an empty value, which the sort below and the
// stored row both rely on.
std::optional<std::int32_t> dependency_position(const objects::GraphEdge<TableVersions>& edge) {
  if (const auto* d = std::get_if<objects::DependencyEdge<TableVersions>>(&edge))
    return d->dependency.dep_pos;
  return std::nullopt;
}

// Works in three steps: gather the edges, sort them, then turn each edge's resolved versions into
// rows. The cache must already hold an answer for each edge, as nothing is resolved here.
Result<std::vector<records::LogicalFunctionRunInputDB>>
build_logical_function_run_inputs(const ResolutionCache& cache, const ExecutionPlan& plan, const TransactionMap& map,
                                  const records::ExecutionDB& execution,
                                  const std::vector<records::LogicalFunctionRunDB>& runs) {
  const RunIndex index = run_index(runs);
  const auto& g = plan.graph;
  std::vector<GraphIndex> inputs;
  std::set<GraphIndex> seen;
  for (GraphIndex i : triggered_in_order(plan))
    for (GraphIndex e : g.in_edges(i)) {
      const auto& edge = g.edge(e);
      // Index 1 is a table and 0 a function, so this keeps edges from a table into a function; the
      // std::get calls further down rely on it. The set keeps an edge from being gathered twice.
      if (g.node(edge.source).index() == 1 && g.node(edge.target).index() == 0 && seen.insert(e).second)
        inputs.push_back(e);
    }
  // By the function's id text, then the dependency's position; each edge's key made once.
  struct SortKey {
    std::string function;
    std::optional<std::int32_t> position;
    GraphIndex edge;
  };
  std::vector<SortKey> keys;
  keys.reserve(inputs.size());
  for (GraphIndex e : inputs)
    keys.push_back(SortKey{std::get<FunctionNode>(g.node(g.edge(e).target)).function_id.to_text(),
                           dependency_position(g.edge(e).value), e});
  // An empty position sorts before any number, so a function's trigger edges come before its
  // dependencies, as in none, 0, 1. Edges with equal keys stay in the order they were gathered.
  // This order also decides the input numbers handed out below.
  std::ranges::stable_sort(keys, [](const SortKey& a, const SortKey& b) {
    if (auto c = a.function <=> b.function; c != 0)
      return c < 0;
    return a.position < b.position;
  });
  // Keys and inputs have the same length, so the sorted edges overwrite the list in place.
  for (std::size_t k = 0; k < keys.size(); ++k)
    inputs[k] = keys[k].edge;

  using Input = records::LogicalFunctionRunInputDB;
  // What every input of the execution shares; each build gives the input a new id.
  records::LogicalFunctionRunInputDBBuilder builder;
  builder.set(&Input::execution_id, execution.id);
  std::vector<Input> out;
  // At least a row per edge: the rows are large, and growing by doubling copies them all several times.
  out.reserve(keys.size());
  // Runs on across all edges and functions of the execution and is not reset per function, so no
  // two resolved dependency inputs share a number.
  std::int32_t counter = 0;
  for (GraphIndex e : inputs) {
    const auto& edge = g.edge(e);
    const auto& function = std::get<FunctionNode>(g.node(edge.target));
    const auto& table = std::get<TableNode>(g.node(edge.source));
    auto run = index.find(function.function_id);
    // The run of the reading function must exist already; a miss means runs and plan do not match.
    if (run == index.end())
      return fail(InlineError::at(ApiError::InternalError,
                                  fmt::format("Consumer LFR not found for function_id {} while building logical inputs",
                                              function.function_id.to_text()),
                                  codes::consumer_run_missing));
    auto transaction = QX_TRY(find_transaction(map, function));
    const bool dependency = std::holds_alternative<objects::DependencyEdge<TableVersions>>(edge.value);
    const std::optional<std::int32_t> position = dependency_position(edge.value);
    const TableVersions versions = versions_to_resolve(edge.value);
    // The key is made of the function, the table and the versions asked for, and must equal the
    // one the answer was stored under, or the lookup gives null and the whole build fails.
    const functions::ResolvedSlots* slots =
        cache.find(ResolutionQuestion{function.function_id, table.table_id, versions});
    if (slots == nullptr)
      return fail(InlineError::at(ApiError::InternalError,
                                  "Pre-computed edge results exhausted during execution plan resolution",
                                  codes::edge_results_exhausted));
    // Set once per edge and kept by the builder for all of that edge's rows; the lambda below
    // changes the three fields that differ from row to row.
    builder.set(&Input::collection_id, function.collection_id)
        .set(&Input::transaction_id, transaction->id)
        .set(&Input::logical_function_run_id, run->second->id)
        .set(&Input::requirement_dependency_pos,
             position ? std::optional(objects::DependencyPos(*position)) : std::nullopt);
    auto row = [&](std::optional<objects::LogicalTableDataVersionId> version, std::int32_t version_pos,
                   std::optional<std::int32_t> input_idx) -> Result<void> {
      builder.set(&Input::requirement_logical_table_data_version_id, std::move(version))
          .set(&Input::requirement_input_idx, input_idx ? std::optional(objects::InputIdx(*input_idx)) : std::nullopt)
          .set(&Input::requirement_version_pos, objects::VersionPos(version_pos));
      out.push_back(QX_TRY(builder.build()));
      return {};
    };
    // An edge that resolved to nothing still leaves one row, without a version and with position
    // -2, which sets it apart from the -1 of a form that is not positional. Its input number is -1
    // for a dependency and empty for a trigger.
    if (slots->empty()) {
      QX_TRY(row(std::nullopt, -2, dependency ? std::optional<std::int32_t>(-1) : std::nullopt));
      continue;
    }
    // Take a dependency on a Range resolved to v7, nothing, v5, with the counter at 4. The rows
    // are v7 at position 0 with number 4, no version at position 1 with number -1, and v5 at
    // position 2 with number 5, leaving the counter at 6.
    for (std::size_t j = 0; j < slots->size(); ++j) {
      const auto& slot = (*slots)[j];
      const std::int32_t version_pos = positional(versions) ? static_cast<std::int32_t>(j) : -1;
      std::optional<std::int32_t> input_idx;
      // A trigger edge's rows have no input number and do not advance the counter.
      if (dependency)
        input_idx = slot ? counter++ : -1;
      QX_TRY(row(slot ? std::optional(slot->id) : std::nullopt, version_pos, input_idx));
    }
  }
  return out;
}

} // namespace qx::runs::execute_steps
