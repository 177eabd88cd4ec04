// The runs that must wait for another execution start on hold.
#include "executions/execute/execute_steps.hpp"

#include <iterator>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/queries/daos/executions.hpp"

namespace qx::runs::execute_steps {

asio::awaitable<Result<void>>
update_initial_function_run_status(ExecDb& db, const records::ExecutionDB& execution, const objects::AtTime& at,
                                   const std::vector<records::LogicalFunctionRunDB>& runs,
                                   const std::vector<records::LogicalTableDataVersionDB>& versions,
                                   const std::vector<records::LogicalFunctionRunInputDB>& inputs) {
  // The runs with an input of another execution's version: in a chain or a fan-out that reads only
  // what it writes, none, and nothing is read (checking a 1,000-run fan-out's every run took 10 ms of
  // the writer's turn).
  std::unordered_set<objects::LogicalTableDataVersionId> made;
  for (const auto& version : versions)
    made.insert(version.id);
  std::unordered_set<objects::LogicalFunctionRunId> reading_others;
  for (const auto& input : inputs)
    if (input.requirement_logical_table_data_version_id &&
        !made.contains(*input.requirement_logical_table_data_version_id))
      reading_others.insert(input.logical_function_run_id);
  std::vector<objects::LogicalFunctionRunId> candidates;
  for (const auto& run : runs)
    if (reading_others.contains(run.id))
      candidates.push_back(run.id);
  std::unordered_set<std::string> held_ids;
  if (!candidates.empty()) {
    auto held = co_await queries::runs_starting_on_hold(db, execution.id, at,
                                                        std::span<const objects::LogicalFunctionRunId>(candidates));
    if (!held) {
      execute_log().error("execution.layer.update_initial_function_run_status execution_id={} error={}",
                          execution.id.text(), held.error().message());
      co_return std::unexpected(std::move(held).error());
    }
    // A set, as an execution of thousands of runs may hold them all.
    held_ids.insert(std::make_move_iterator(held->begin()), std::make_move_iterator(held->end()));
  }
  // In the order of the runs.
  std::vector<objects::LogicalFunctionRunId> ids;
  for (const auto& run : candidates)
    if (held_ids.contains(std::string(run.text())))
      ids.push_back(run);
  execute_log().debug("execution.initial_on_hold: {} LFR(s) start OnHold execution_id={} on_hold_count={}", ids.size(),
                      execution.id.text(), ids.size());
  if (ids.empty())
    co_return Result<void>{};
  co_return co_await queries::put_runs_on_hold(db, std::span<const objects::LogicalFunctionRunId>(ids));
}

} // namespace qx::runs::execute_steps
