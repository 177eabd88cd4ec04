#include "qx/queries/lists/key_sources.hpp"

#include <array>
#include <string_view>

#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/schema/columns.hpp"

namespace qx::objects {

namespace {
// transactions__with_names: the table's columns and the names it joins.
constexpr std::array<std::string_view, 15> transaction_with_names_columns = {
    "id",           "project_id",      "collection_id", "execution_id", "transaction_by",     "transaction_key",
    "triggered_on", "triggered_by_id", "group_id",      "collection",   "collection_deleted", "execution",
    "triggered_by", "group",           "project"};

const std::array<ListKeySource, 2> executions{{
    {R"(SELECT * FROM "executions")", field_list<ExecutionColumns>()},
    {R"(SELECT * FROM "executions__with_names")", field_list<ExecutionWithNamesColumns>()},
}};
const std::array<ListKeySource, 2> transactions{{
    {R"(SELECT * FROM "transactions")", field_list<TransactionColumns>()},
    {R"(SELECT * FROM "transactions__with_names")", transaction_with_names_columns},
}};
const std::array<ListKeySource, 1> function_runs{{
    {R"(SELECT * FROM "logical_function_runs")", field_list<LogicalFunctionRunColumns>()},
}};
// The view lists only the enabled workers.
const std::array<ListKeySource, 1> workers{{
    {R"(SELECT * FROM "workers" WHERE "worker_enabled" = TRUE)", field_list<WorkerColumns>()},
}};
} // namespace

std::span<const ListKeySource> execution_key_sources() { return executions; }
std::span<const ListKeySource> transaction_key_sources() { return transactions; }
std::span<const ListKeySource> function_run_key_sources() { return function_runs; }
std::span<const ListKeySource> worker_key_sources() { return workers; }

} // namespace qx::objects
