#pragma once
// The steps of an execute, shared by the files that hold them and by the reading of a stored
// execution, which builds its answer by the same steps.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include "qx/error.hpp"
#include "qx/functions/version_resolver.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/queries/daos/executions.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/graph_steps.hpp"
#include "qx/queries/insert_batch.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/execution_response.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/params.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/runs/executions/execution_plan.hpp"

namespace qx::runs::execute_steps {

namespace asio = boost::asio;
// The rows the steps insert, as the data layer builds them.
namespace rows = queries::execution_rows;
using objects::FunctionNode;
using objects::GraphIndex;
using objects::TableNode;
using objects::TableVersions;
using ExecDb = queries::CatalogConnection;

spdlog::logger& execute_log();

// ---- the function and its checks

// The function's version in force at the time, by its collection and its own id or name.
asio::awaitable<Result<records::FunctionDBWithNames>> function_at(ExecDb& db, const records::FunctionParam& path,
                                                                  const objects::AtTime& at);
asio::awaitable<Result<void>> execution_version_checks(ExecDb& db, const records::FunctionDBWithNames& function,
                                                       objects::TriggerType trigger_type,
                                                       const records::ExecutionRequest& request);
Result<void> check_function_executable(records::ReqCtx& req_ctx, const records::FunctionDBWithNames& function,
                                       bool override_disabled);
// The version a worker asks for must still be the function's current one.
Result<void> check_function_version_current(const objects::FunctionVersionId& requested,
                                            const objects::FunctionVersionId& current);

// ---- the graph and the execution's row

asio::awaitable<Result<objects::CatalogGraph>>
execution_graph(ExecDb& db, const objects::AtTime& at, const objects::FunctionId& function,
                const objects::RecursionOptions& options,
                queries::StartFunctions start_functions = queries::StartFunctions::ActiveEnabled);
objects::RecursionOptions build_recursion_options(const records::ExecutionRequest& request);
Result<queries::SqlStatement> execution_row_statement(const records::ExecutionDB& execution,
                                                      const objects::RecursionOptions& options);

// ---- transactions

struct TransactionValue {
  objects::TransactionId id;
  objects::CollectionId collection_id;
  objects::GroupId group_id;
};

struct TransactionMap {
  objects::TransactionBy by;
  std::unordered_map<std::string, TransactionValue> values;
  std::vector<std::string> order; // keys in the order they were opened
};

// The transaction the node's key names; a key the map lacks is "Missing transaction key: <key>".
Result<const TransactionValue*> find_transaction(const TransactionMap& map, const FunctionNode& node);
// The function versions filed under each transaction, in the order filed, each once.
struct FiledFunctions {
  std::unordered_map<objects::TransactionId, std::vector<objects::FunctionVersionId>>& members;
  std::set<std::pair<objects::TransactionId, objects::FunctionVersionId>> filed = {};
};
// Files the node's function version under the transaction its key names, once, in the order filed.
Result<void> file_function_node(const TransactionMap& map, const FunctionNode& node, FiledFunctions& filed);

// The plan's triggered nodes by graph index, the order every step writes its rows in.
std::vector<GraphIndex> triggered_in_order(const ExecutionPlan& plan);
// The function at the index, or none for a table.
const FunctionNode* function_at_index(const ExecutionPlan& plan, GraphIndex i);

TransactionMap build_transaction_map(const ExecutionPlan& plan, objects::TransactionBy by);
Result<TransactionMap> stored_transaction_map(const std::vector<records::TransactionDB>& transactions,
                                              objects::TransactionBy by);
// One transaction row per key, in the order the keys were opened, with the execution's shared fields.
Result<std::vector<records::TransactionDB>> build_transactions(const TransactionMap& map,
                                                               const records::ExecutionDB& execution);

// ---- logical runs and table data versions

Result<std::vector<records::LogicalFunctionRunDB>> build_logical_function_runs(const ExecutionPlan& plan,
                                                                               const TransactionMap& map,
                                                                               const records::ExecutionDB& execution,
                                                                               const objects::ProjectId& project);
Result<std::vector<records::LogicalFunctionRunPointerDB>>
build_logical_function_run_pointers(const std::vector<records::LogicalFunctionRunDB>& runs);

// The run of each function, by its id.
using RunIndex = std::unordered_map<objects::FunctionId, const records::LogicalFunctionRunDB*>;
RunIndex run_index(const std::vector<records::LogicalFunctionRunDB>& runs);

Result<std::vector<records::LogicalTableDataVersionDB>>
build_logical_table_data_versions(const ExecutionPlan& plan, const TransactionMap& map,
                                  const records::ExecutionDB& execution,
                                  const std::vector<records::LogicalFunctionRunDB>& runs);
Result<std::vector<records::LogicalTableDataVersionPointerDB>>
plan_data_version_pointers(const std::vector<records::LogicalTableDataVersionDB>& versions);

// ---- resolution of the edges' versions

// What one edge asks: the versions of the table the function reads (or writes).
struct ResolutionQuestion {
  objects::FunctionId function;
  objects::TableId table;
  TableVersions versions;
};

// One resolution per (function, table, versions) for the whole request: the plan's edges and the
// runs' inputs ask the same questions inside one transaction that writes nothing in between.
class ResolutionCache {
public:
  // An answer and the question it answers.
  struct Entry {
    ResolutionQuestion question;
    functions::ResolvedSlots slots;
  };

  ResolutionCache(ExecDb& db, objects::AtTime at);

  asio::awaitable<Result<const functions::ResolvedSlots*>>
  get(const objects::FunctionId& function, const objects::TableId& table, const TableVersions& versions);
  // The answers, in the order they were first asked.
  const std::deque<Entry>& entries() const { return entries_; }
  // The answer to a question asked before, if it was.
  const functions::ResolvedSlots* find(const ResolutionQuestion& question) const;

  // Resolves every HEAD-relative question of the list at once, in one statement; the others are asked
  // one by one later. The answers are those the one-by-one resolution gives.
  asio::awaitable<Result<void>> prefetch_heads(const std::vector<ResolutionQuestion>& questions);
  // The same before the request writes its own versions (`written`: at most one per table, triggered at
  // the cache's time by runs just scheduled), which are then their tables' newest: each table's versions
  // already there are read, the request's own put on top. A table that holds another version triggered
  // at that very time (the versions' ids would order the two) is left to the reads after the writes.
  asio::awaitable<Result<void>>
  prefetch_heads_before_writes(const std::vector<ResolutionQuestion>& questions,
                               const std::vector<records::LogicalTableDataVersionDB>& written);
  // Whether every question of the list has its answer.
  bool answers_all(const std::vector<ResolutionQuestion>& questions) const;

private:
  const functions::ResolvedSlots* find(const objects::FunctionId& function, const objects::TableId& table,
                                       const TableVersions& versions) const;
  const functions::ResolvedSlots* add(ResolutionQuestion question, functions::ResolvedSlots slots);

  struct PairHash {
    std::size_t operator()(const std::pair<objects::FunctionId, objects::TableId>& key) const {
      return std::hash<objects::FunctionId>{}(key.first) * 31 + std::hash<objects::TableId>{}(key.second);
    }
  };

  ExecDb& db_;
  objects::AtTime at_;
  // A deque, whose elements stay where they are as it grows: get() hands out their addresses. Looked
  // up by the function and the table, then by the versions among the few asked of that pair.
  std::deque<Entry> entries_;
  std::unordered_map<std::pair<objects::FunctionId, objects::TableId>, std::vector<std::size_t>, PairHash> index_;
};

// The versions an edge reads with: a function reading its own output reads the version before.
TableVersions versions_to_resolve(const objects::GraphEdge<TableVersions>& edge);
const TableVersions& edge_versions(const objects::GraphEdge<TableVersions>& edge);

// What each edge of the plan asks, in edge order; an edge whose ends are not a function and a table
// is an internal error.
Result<std::vector<ResolutionQuestion>> plan_questions(const ExecutionPlan& plan);

asio::awaitable<Result<ResolvedPlan>> resolve_plan(ExecDb& db, ResolutionCache& cache, const ExecutionPlan& plan,
                                                   const objects::AtTime& at);
// The halves of resolve_plan: every edge's question answered into the cache; the physical versions
// bound then to those answers; and the plan with both, built without asking the cache anything new.
asio::awaitable<Result<void>> resolve_plan_edges(ResolutionCache& cache, const ExecutionPlan& plan);
// The physical version each answered logical version is bound to, by the logical and the physical id.
struct BoundVersions {
  std::unordered_map<objects::LogicalTableDataVersionId, objects::PhysicalTableDataVersionId> pointers;
  std::unordered_map<objects::PhysicalTableDataVersionId, records::ExecutionTableDataVersionRead> physical;
};
// Versions whose newest pointer is known to bind nothing (those the request itself just wrote, with
// their pending pointers) are not read.
using UnboundVersions = std::unordered_set<objects::LogicalTableDataVersionId>;
asio::awaitable<Result<BoundVersions>> bound_versions(ExecDb& db, const ResolutionCache& cache,
                                                      const objects::AtTime& at, const UnboundVersions& unbound = {});
Result<ResolvedPlan> resolved_plan(const ResolutionCache& cache, const ExecutionPlan& plan, const BoundVersions& bound);

// ---- the runs' inputs

// Versions given by position (a range, a list, new ones): each resolved slot keeps its position.
bool positional(const TableVersions& versions);
// From the answers of the plan's edges, all in the cache (resolve_plan_edges): it reads nothing.
Result<std::vector<records::LogicalFunctionRunInputDB>>
build_logical_function_run_inputs(const ResolutionCache& cache, const ExecutionPlan& plan, const TransactionMap& map,
                                  const records::ExecutionDB& execution,
                                  const std::vector<records::LogicalFunctionRunDB>& runs);

// ---- writing the plan's rows

// What the plan writes before its versions are resolved (which see its new table data versions).
struct PlanRows {
  const queries::SqlStatement& execution;
  const std::vector<records::TransactionDB>& transactions;
  const std::vector<records::LogicalFunctionRunDB>& runs;
  const std::vector<records::LogicalFunctionRunPointerDB>& run_pointers;
  const std::vector<records::LogicalTableDataVersionDB>& versions;
  const std::vector<records::LogicalTableDataVersionPointerDB>& version_pointers;
};
// The execution's row, then the bulk inserts of the lists in that order, in two round trips (the
// second's statements built while the first's run): each list's rows, which chunks of a hundred rows
// would write one statement after another, go in one INSERT.
asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const PlanRows& rows);
// The runs' inputs and the statement that writes them, the same way (built apart from its run, so that
// it can be built while the database is busy).
struct PlannedInputs {
  std::vector<records::LogicalFunctionRunInputDB> rows;
  queries::InsertBatch insert;
};
Result<queries::InsertBatch> run_inputs_insert(const std::vector<records::LogicalFunctionRunInputDB>& inputs);
asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const PlannedInputs& inputs);

// ---- initial hold

// The runs that read a version of another execution are the only ones that can start on hold: the
// versions the execution made are pending and their producers scheduled.
asio::awaitable<Result<void>>
update_initial_function_run_status(ExecDb& db, const records::ExecutionDB& execution, const objects::AtTime& at,
                                   const std::vector<records::LogicalFunctionRunDB>& runs,
                                   const std::vector<records::LogicalTableDataVersionDB>& versions,
                                   const std::vector<records::LogicalFunctionRunInputDB>& inputs);

// ---- the answer

// The input index of each run's input by (the run's function id, dependency position, version
// position); the first of repeats counts.
using InputPositions = queries::ExecutionInputPositions;
InputPositions input_positions_of(const std::vector<records::LogicalFunctionRunDB>& runs,
                                  const std::vector<records::LogicalFunctionRunInputDB>& inputs);

Result<records::ExecutionResponse> build_execution_response(const ResolvedPlan& plan, const TransactionMap& map,
                                                            const records::ExecutionDB& execution,
                                                            const InputPositions& input_index);

} // namespace qx::runs::execute_steps
