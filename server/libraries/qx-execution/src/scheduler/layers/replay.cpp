// The replay block of the request tick: attempts waiting in Requested without a worker (minted by a
// replay, or whose worker was skipped) get one, exactly as new attempts do; their logical runs keep
// their status.

#include <set>
#include <utility>

#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/runs/logical/run_queries.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::execution {

namespace {

using queries::Sql;

spdlog::logger& replay_log() {
  static spdlog::logger& logger = common::log_target("qx_services::scheduler::layers::request::function_runner");
  return logger;
}

constexpr auto replay_tdv_relation =
    queries::relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();

} // namespace

asio::awaitable<Result<std::vector<records::PhysicalFunctionRunDB>>>
fetch_pfrs_to_dispatch(tower::ApiConnection& db, const SchedulerConfig& config, DispatchSaturated& saturated) {
  const std::uint64_t limit = config.max_functions_per_tick;
  const auto& runs = queries::relations::physical_function_runs;
  queries::Select select;
  for (std::string_view column : runs.columns)
    select.column(Sql::column(runs.name, column));
  select.from(runs.name)
      .join(queries::JoinKind::Left, "workers",
            eq(Sql::column("workers", "physical_function_run_id"), Sql::column(runs.name, "id")))
      .where(eq(Sql::column(runs.name, "status"),
                Sql::value(objects::to_sql_value(objects::PhysicalFunctionRunStatus::Requested))))
      .where(queries::is_null(Sql::column("workers", "id")))
      .order_by(Sql::column(runs.name, "triggered_on"))
      .limit(limit);
  // Held until the tick ends, as the ready runs are: a recover that ends one of them waits for the
  // tick, and one already being ended is left to the next tick.
  const queries::SqlStatement statement =
      (select.sql() + " FOR NO KEY UPDATE OF " + Sql::ident(runs.name) + " SKIP LOCKED").statement();
  auto fetch = database::fetch_all_of<records::PhysicalFunctionRunDB>(db, runs.entity, statement);
  // Few attempts ever wait here, among every attempt the catalog holds: read through the index of their
  // status, each then looked up among the workers. A plan from the statistics (a generic one sees one
  // status among a handful, each with a share of the table) scanned every attempt and every worker on
  // each tick, and a bitmap read never marks the entries of the attempts that left the status as gone.
  static constexpr database::LocalSetting by_status[] = {
      {"enable_seqscan", "off"}, {"enable_bitmapscan", "off"}, {"enable_hashjoin", "off"}, {"enable_mergejoin", "off"}};
  QX_CO_TRY(auto rows, co_await database::with_local_settings(db, by_status, std::move(fetch)));
  spdlog::logger& log = replay_log();
  if (rows.empty())
    log.debug("scheduler.dispatch_tick: 0 replay PFRs ready");
  else
    log.debug("scheduler.dispatch_tick: {} replay PFR(s) ready ready_count={}", rows.size(), rows.size());
  if (rows.size() >= limit) {
    log.info("scheduler.dispatch_tick: replay readiness fetch returned a full batch; the backlog continues on the "
             "next tick limit={}",
             limit);
    saturated.value = true;
  }
  co_return std::move(rows);
}

asio::awaitable<Result<std::vector<runs::MintedDispatch>>>
materialize_replay_dispatch(tower::ApiConnection& db, const std::vector<records::PhysicalFunctionRunDB>& waiting) {
  std::vector<runs::MintedDispatch> out;
  if (waiting.empty())
    co_return out;
  std::vector<objects::PhysicalFunctionRunId> ids;
  std::vector<objects::ExecutionId> executions;
  std::set<objects::ExecutionId> seen;
  for (const records::PhysicalFunctionRunDB& run : waiting) {
    ids.push_back(run.id);
    if (seen.insert(run.execution_id).second)
      executions.push_back(run.execution_id);
  }
  QX_CO_TRY(auto logical_rows, co_await runs::chunked_live_query_instance(db, executions));
  const runs::RunsByExecutionAndFunction logical = runs::chunked_live_query_collect(logical_rows);

  queries::Select prepared;
  prepared.columns(replay_tdv_relation.columns)
      .from(replay_tdv_relation.name)
      .order_by(Sql::ident("triggered_on"), queries::Direction::Desc);
  QX_CO_TRY(auto versions, co_await queries::chunked_select(db, replay_tdv_relation, prepared,
                                                            std::span<const objects::PhysicalFunctionRunId>(ids)));
  std::map<objects::PhysicalFunctionRunId, std::vector<records::PhysicalTableDataVersionDB>> by_attempt;
  for (records::PhysicalTableDataVersionDB& version : versions)
    by_attempt[version.physical_function_run_id].push_back(std::move(version));

  spdlog::logger& log = replay_log();
  for (const records::PhysicalFunctionRunDB& run : waiting) {
    const records::LogicalFunctionRunDB* found = nullptr;
    if (auto by_execution = logical.find(run.execution_id); by_execution != logical.end())
      if (auto by_function = by_execution->second.find(run.function_id); by_function != by_execution->second.end())
        found = &by_function->second;
    if (found == nullptr) {
      // One orphan attempt must not stop every later tick: it is left out, and fetched again.
      log.warn("replay-dispatch: no LFR for PFR {} via (execution_id={}, function_id={})", run.id.text(),
               run.execution_id.text(), run.function_id.to_text());
      continue;
    }
    auto tdvs = by_attempt.find(run.id);
    out.push_back(runs::MintedDispatch{
        *found, run, runs::RunnableVersion{run.function_version_id, run.function_version_patch_id},
        tdvs == by_attempt.end() ? std::vector<records::PhysicalTableDataVersionDB>{} : std::move(tdvs->second)});
  }
  log.debug("scheduler.dispatch: materialized replay PFRs for dispatch replay_count={}", out.size());
  co_return out;
}

} // namespace qx::execution
