#pragma once
// The graph of functions and tables that a run started from one function or one table would touch,
// as the catalog stood at a time: the triggers reached upstream and downstream, the functions they
// name, those functions' dependencies and output tables, every table and function any of them names,
// and the graph built from them. Each step is one named function; an execution's services run them
// in this order, each after the producers of its inputs.

#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/recursion.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/catalog_graph.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// Where the graph starts: a function or a table.
struct FunctionOrTable {
  std::variant<objects::FunctionId, objects::TableId> start;
};

// Which functions a walk from a function may start from: active ones, or active and enabled ones
// (a disabled start function then takes part only when the options override disabled triggers).
enum class StartFunctions : std::uint8_t { Active, ActiveEnabled };

using FunctionsMap = std::unordered_map<objects::FunctionId, records::FunctionDBWithNames>;
using TablesMap = std::unordered_map<objects::TableId, records::TableDBWithNames>;

// The triggers reached from the start at the time, as far as the options allow.
asio::awaitable<Result<std::vector<records::TriggerDBWithNames>>>
walk_triggers_step(CatalogConnection& db, const objects::AtTime& at, const FunctionOrTable& start,
                   const objects::RecursionOptions& options, StartFunctions functions = StartFunctions::Active);

// The start function: the given one, or the function that output the table's version in force
// (active or frozen) at the time.
asio::awaitable<Result<objects::FunctionId>> start_function_step(CatalogConnection& db, const objects::AtTime& at,
                                                                 const FunctionOrTable& start);

// The triggered functions in trigger order, then the start function, each once.
std::vector<objects::FunctionId> graph_functions_step(const objects::FunctionId& start,
                                                      const std::vector<records::TriggerDBWithNames>& triggers);

// The active tables the functions output at the time.
asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
graph_output_tables_step(CatalogConnection& db, const objects::AtTime& at,
                         const std::vector<objects::FunctionId>& functions);

// The active dependencies of the functions at the time, the tables they output (graph_output_tables_step's
// rows) and the functions themselves as they were then (those of graph_functions_map_step with these
// ids), in one round trip.
struct DependenciesAndOutputs {
  std::vector<records::DependencyDBWithNames> dependencies;
  std::vector<records::TableDBWithNames> outputs;
};
struct DependenciesOutputsAndFunctions {
  DependenciesAndOutputs read;
  std::vector<records::FunctionDBWithNames> functions;
};
asio::awaitable<Result<DependenciesOutputsAndFunctions>>
graph_dependencies_outputs_and_functions_step(CatalogConnection& db, const objects::AtTime& at,
                                              const std::vector<objects::FunctionId>& functions);

// Every table a trigger, dependency or output names, in any state, as it was at the time. The outputs
// are graph_output_tables_step's at the same time: their rows are taken as they are, not read again.
asio::awaitable<Result<TablesMap>> graph_tables_map_step(CatalogConnection& db, const objects::AtTime& at,
                                                         const std::vector<records::TriggerDBWithNames>& triggers,
                                                         const std::vector<records::DependencyDBWithNames>& deps,
                                                         const std::vector<records::TableDBWithNames>& outputs);

// Every function a trigger, dependency or output names, in any state, as it was at the time.
asio::awaitable<Result<FunctionsMap>> graph_functions_map_step(CatalogConnection& db, const objects::AtTime& at,
                                                               const std::vector<records::TriggerDBWithNames>& triggers,
                                                               const std::vector<records::DependencyDBWithNames>& deps,
                                                               const std::vector<records::TableDBWithNames>& outputs);
// The same, of which the functions already read at the same time are taken as they are: only the
// others are read.
asio::awaitable<Result<FunctionsMap>> graph_functions_map_step(CatalogConnection& db, const objects::AtTime& at,
                                                               const std::vector<records::TriggerDBWithNames>& triggers,
                                                               const std::vector<records::DependencyDBWithNames>& deps,
                                                               const std::vector<records::TableDBWithNames>& outputs,
                                                               std::vector<records::FunctionDBWithNames> read);

// Trigger edges, then dependency and output edges in the order given.
Result<objects::CatalogGraph> build_graph_step(const std::vector<records::TriggerDBWithNames>& triggers,
                                               const std::vector<records::DependencyDBWithNames>& deps,
                                               const std::vector<records::TableDBWithNames>& outputs,
                                               const TablesMap& tables, const FunctionsMap& functions,
                                               objects::EdgeOrder order);

} // namespace qx::queries
