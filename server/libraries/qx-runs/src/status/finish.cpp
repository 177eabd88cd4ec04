#include "qx/runs/status/finish.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/pointers.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/records/builders.hpp"
#include "qx/runs/logical/run_queries.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

spdlog::logger& redirect_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::redirect_at_finish");
  return log;
}

std::vector<objects::ExecutionId> distinct_executions(std::span<const records::PhysicalFunctionRunDB> attempts) {
  std::vector<objects::ExecutionId> out;
  std::set<std::string> seen;
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    if (seen.emplace(attempt.execution_id.text()).second)
      out.push_back(attempt.execution_id);
  return out;
}

const records::LogicalFunctionRunDB* run_of_attempt(const RunsOfExecutions& runs,
                                                    const records::PhysicalFunctionRunDB& attempt) {
  auto execution = runs.find(std::string(attempt.execution_id.text()));
  if (execution == runs.end())
    return nullptr;
  auto run = execution->second.find(attempt.function_id.to_text());
  return run == execution->second.end() ? nullptr : &run->second;
}

struct RunPair {
  objects::LogicalFunctionRunId run;
  objects::PhysicalFunctionRunId attempt;
  objects::ProjectId project_id;
  objects::UserId set_by;
  objects::TriggeredOn attempt_triggered_on;
};

asio::awaitable<Result<void>> redirect_table_data_versions(RunsConnection& db,
                                                           std::span<const records::PhysicalFunctionRunDB> attempts,
                                                           const RunsOfExecutions& runs,
                                                           const std::vector<objects::LogicalFunctionRunId>& redirected,
                                                           const objects::AtTime& at) {
  std::vector<objects::PhysicalFunctionRunId> attempt_ids;
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    attempt_ids.push_back(attempt.id);
  QX_CO_TRY(auto physical, co_await queries::read_table_data_versions_of_function_runs(db, attempt_ids));
  std::unordered_map<std::string, std::vector<const records::PhysicalTableDataVersionDB*>> physical_by_attempt;
  for (const records::PhysicalTableDataVersionDB& version : physical)
    physical_by_attempt[std::string(version.physical_function_run_id.text())].push_back(&version);

  std::vector<std::optional<objects::LogicalFunctionRunId>> producers(redirected.begin(), redirected.end());
  QX_CO_TRY(auto logical, co_await queries::read_table_data_versions_of_producers(db, producers));
  std::unordered_map<std::string, std::vector<const records::LogicalTableDataVersionDB*>> logical_by_run;
  for (const records::LogicalTableDataVersionDB& version : logical)
    if (version.producer_logical_function_run_id)
      logical_by_run[std::string(version.producer_logical_function_run_id->text())].push_back(&version);

  std::unordered_set<std::string> redirected_texts;
  for (const objects::LogicalFunctionRunId& id : redirected)
    redirected_texts.emplace(id.text());

  struct TablePair {
    objects::LogicalTableDataVersionId logical;
    objects::PhysicalTableDataVersionId physical;
    objects::ProjectId project_id;
    objects::UserId set_by;
  };
  std::vector<TablePair> pairs;
  if (!physical.empty())
    for (const records::PhysicalFunctionRunDB& attempt : attempts) {
      const records::LogicalFunctionRunDB* run = run_of_attempt(runs, attempt);
      if (run == nullptr || !redirected_texts.contains(std::string(run->id.text())))
        continue;
      const auto& produced = logical_by_run[std::string(run->id.text())];
      for (const records::PhysicalTableDataVersionDB* version : physical_by_attempt[std::string(attempt.id.text())])
        for (const records::LogicalTableDataVersionDB* candidate : produced)
          if (candidate->table_id == version->table_id) {
            pairs.push_back({candidate->id, version->id, candidate->project_id, attempt.triggered_by_id});
            break;
          }
    }
  if (pairs.empty())
    co_return Result<void>{};

  std::vector<objects::LogicalTableDataVersionId> logical_ids;
  for (const TablePair& pair : pairs)
    logical_ids.push_back(pair.logical);
  QX_CO_TRY(auto current, co_await queries::read_current_table_data_version_pointers(db, logical_ids));
  std::vector<records::LogicalTableDataVersionPointerDB> rows;
  for (const TablePair& pair : pairs) {
    auto found = current.find(pair.logical);
    if (found == current.end())
      continue;
    const records::LogicalTableDataVersionPointerDB& q = found->second;
    if (q.status == objects::LogicalPointerStatus::Bound && q.physical_table_data_version_id &&
        *q.physical_table_data_version_id == pair.physical)
      continue;
    records::LogicalTableDataVersionPointerDBBuilder builder;
    builder.set(&records::LogicalTableDataVersionPointerDB::project_id, pair.project_id);
    builder.set(&records::LogicalTableDataVersionPointerDB::logical_table_data_version_id, pair.logical);
    builder.set(&records::LogicalTableDataVersionPointerDB::status, objects::LogicalPointerStatus::Bound);
    builder.set(&records::LogicalTableDataVersionPointerDB::physical_table_data_version_id,
                std::optional(pair.physical));
    builder.set(&records::LogicalTableDataVersionPointerDB::set_on, at);
    builder.set(&records::LogicalTableDataVersionPointerDB::set_by_id, pair.set_by);
    builder.set(&records::LogicalTableDataVersionPointerDB::reason, objects::LogicalPointerReason::Rr);
    QX_CO_TRY(auto row, builder.build());
    rows.push_back(std::move(row));
  }
  co_return co_await queries::insert_table_data_version_pointers(db, rows);
}
} // namespace

asio::awaitable<Result<RunsOfExecutions>>
read_logical_function_runs_of_executions(RunsConnection& db, std::span<const objects::ExecutionId> executions) {
  QX_CO_TRY(auto rows, co_await chunked_live_query_instance(db, executions));
  RunsOfExecutions out;
  // Newest first: a later (earlier-triggered) run of the same pair replaces the one before it.
  for (records::LogicalFunctionRunDB& row : rows) {
    std::string execution(row.execution_id.text());
    std::string function = row.function_id.to_text();
    out[std::move(execution)].insert_or_assign(std::move(function), std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<void>> redirect_at_finish(RunsConnection& db,
                                                 std::span<const records::PhysicalFunctionRunDB> attempts, bool done,
                                                 const objects::AtTime& at) {
  if (!done || attempts.empty())
    co_return Result<void>{};
  const std::vector<objects::ExecutionId> executions = distinct_executions(attempts);
  QX_CO_TRY(auto runs, co_await read_logical_function_runs_of_executions(db, executions));
  std::vector<RunPair> pairs;
  for (const records::PhysicalFunctionRunDB& attempt : attempts)
    if (const records::LogicalFunctionRunDB* run = run_of_attempt(runs, attempt))
      pairs.push_back({run->id, attempt.id, run->project_id, attempt.triggered_by_id, attempt.triggered_on});
  if (pairs.empty())
    co_return Result<void>{};

  std::vector<objects::LogicalFunctionRunId> run_ids;
  for (const RunPair& pair : pairs)
    run_ids.push_back(pair.run);
  QX_CO_TRY(auto current, co_await queries::read_current_function_run_pointers(db, run_ids));
  std::vector<records::LogicalFunctionRunPointerDB> rows;
  std::vector<objects::LogicalFunctionRunId> redirected;
  std::unordered_set<std::string> redirected_texts;
  for (const RunPair& pair : pairs) {
    auto found = current.find(pair.run);
    if (found == current.end())
      continue;
    const records::LogicalFunctionRunPointerDB& p = found->second;
    // Only a bound pointer moves, and only to an attempt triggered after it was set.
    if (p.status != objects::LogicalPointerStatus::Bound)
      continue;
    if (p.physical_function_run_id && *p.physical_function_run_id == pair.attempt)
      continue;
    if (!(pair.attempt_triggered_on.value() > p.set_on.value()))
      continue;
    records::LogicalFunctionRunPointerDBBuilder builder;
    builder.set(&records::LogicalFunctionRunPointerDB::project_id, pair.project_id);
    builder.set(&records::LogicalFunctionRunPointerDB::logical_function_run_id, pair.run);
    builder.set(&records::LogicalFunctionRunPointerDB::status, objects::LogicalPointerStatus::Bound);
    builder.set(&records::LogicalFunctionRunPointerDB::physical_function_run_id, std::optional(pair.attempt));
    builder.set(&records::LogicalFunctionRunPointerDB::set_on, at);
    builder.set(&records::LogicalFunctionRunPointerDB::set_by_id, pair.set_by);
    builder.set(&records::LogicalFunctionRunPointerDB::reason, objects::LogicalPointerReason::Rr);
    QX_CO_TRY(auto row, builder.build());
    rows.push_back(std::move(row));
    if (redirected_texts.emplace(pair.run.text()).second)
      redirected.push_back(pair.run);
  }
  QX_CO_CHECK(co_await queries::insert_function_run_pointers(db, rows));
  if (redirected.empty())
    co_return Result<void>{};
  redirect_log().debug("redirect_at_finish: LFR pointers flipped to replay attempts redirected={}", redirected.size());
  co_return co_await redirect_table_data_versions(db, attempts, runs, redirected, at);
}

} // namespace qx::runs
