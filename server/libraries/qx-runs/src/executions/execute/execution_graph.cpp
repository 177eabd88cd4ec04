// The catalog graph an execution plans over: what the function triggers downstream, their
// dependencies and outputs, as they stood at the request's time.
#include "executions/execute/execute_steps.hpp"

#include <utility>
#include <vector>

#include "qx/queries/graph_steps.hpp"

namespace qx::runs::execute_steps {

asio::awaitable<Result<objects::CatalogGraph>> execution_graph(ExecDb& db, const objects::AtTime& at,
                                                               const objects::FunctionId& function,
                                                               const objects::RecursionOptions& options,
                                                               queries::StartFunctions start_functions) {
  const queries::FunctionOrTable start{function};
  QX_CO_TRY(auto triggers, co_await queries::walk_triggers_step(db, at, start, options, start_functions));
  QX_CO_TRY(auto start_function, co_await queries::start_function_step(db, at, start));
  const std::vector<objects::FunctionId> functions = queries::graph_functions_step(start_function, triggers);
  // The functions walked to are read with their dependencies and outputs; only the others those name
  // are read after them.
  QX_CO_TRY(auto read, co_await queries::graph_dependencies_outputs_and_functions_step(db, at, functions));
  const auto& dependencies = read.read.dependencies;
  const auto& outputs = read.read.outputs;
  QX_CO_TRY(auto tables, co_await queries::graph_tables_map_step(db, at, triggers, dependencies, outputs));
  QX_CO_TRY(auto functions_map, co_await queries::graph_functions_map_step(db, at, triggers, dependencies, outputs,
                                                                           std::move(read.functions)));
  co_return queries::build_graph_step(triggers, dependencies, outputs, tables, functions_map,
                                      objects::EdgeOrder::OutputsThenDependencies);
}

objects::RecursionOptions build_recursion_options(const records::ExecutionRequest& request) {
  objects::RecursionOptionsV1 v1;
  v1.max_upstream_depth = 0;
  if (request.function_only.value())
    v1.max_downstream_depth = 0;
  v1.override_disabled_trigger = request.override_disabled_trigger.value();
  return objects::RecursionOptions{v1};
}

} // namespace qx::runs::execute_steps
