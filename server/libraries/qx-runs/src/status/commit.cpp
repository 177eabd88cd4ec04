#include "qx/runs/status/commit.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/runs/status/status_locks.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;
using queries::Select;
using queries::Sql;
using CommitRuns = records::LogicalFunctionRunDB;
using CommitInputs = records::LogicalFunctionRunInputDB;
using CommitVersions = records::LogicalTableDataVersionDB;

constexpr std::string_view commit_run_entity = "Logical Function Run";
constexpr std::string_view commit_write_entity = "Commit Logical Function Run";

spdlog::logger& commit_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::commit");
  return log;
}

spdlog::logger& cascade_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::on_hold_cascade");
  return log;
}

objects::SqlValue commit_text(std::string_view text) {
  return objects::SqlValue(std::in_place_type<std::string>, std::string(text));
}

// column = ANY(CAST($n AS text[]))
Sql commit_any_of(Sql column, const std::vector<std::string>& items) {
  return column + " = ANY(CAST(" + Sql::value(text_array_value(items)) + " AS text[]))";
}

Sql commit_codes_in(Sql column, std::initializer_list<std::string_view> codes) {
  std::vector<objects::SqlValue> values;
  for (std::string_view c : codes)
    values.push_back(commit_text(c));
  return queries::in_list(std::move(column), values);
}

} // namespace

// The failure of a commit round: the write's, with the status it writes.
QxError commit_round_failure(database::PgError error) {
  const objects::Binding binding{
      "status", objects::to_display_string(commit_text(objects::code(LogicalFunctionRunStatus::Committed)))};
  return database::entity_failure(commit_write_entity, std::move(error),
                                  std::span<const objects::Binding>(&binding, 1));
}

namespace {
Result<queries::status_writes::CommitRound> round_of(const database::PgRows& rows) {
  auto round = queries::status_writes::commit_round_of(rows);
  if (!round)
    return std::unexpected(commit_round_failure(std::move(round).error()));
  return std::move(*round);
}

// One round of commits (queries::status_writes::commit_round).
asio::awaitable<Result<queries::status_writes::CommitRound>> commit_round(RunsConnection& db,
                                                                          std::span<const std::string> producers,
                                                                          std::span<const std::string> executions,
                                                                          std::span<const std::string> seen) {
  const objects::SqlStatement statement = queries::status_writes::commit_round(producers, executions, seen);
  // Planned for its values, the round took longer to plan than to run (2.2 ms against 1.4 ms in an
  // execution of 2,000 runs); its plan depends on none of them (ids and status codes, all reached
  // through indexes), and each read goes by its index whatever the statistics of a fan-out say, in the
  // index's order, stopping at the first entry it needs.
  auto rows =
      co_await database::on_generic_plan_by_index(db, database::in_index_order(db, database::run_rows(db, statement)));
  if (!rows)
    co_return std::unexpected(commit_round_failure(std::move(rows).error()));
  co_return round_of(*rows);
}

void add_new_texts(std::vector<std::string>& into, std::unordered_set<std::string>& seen,
                   const std::vector<std::string>& items) {
  for (const std::string& item : items)
    if (seen.insert(item).second)
      into.push_back(item);
}
} // namespace

std::optional<LogicalFunctionRunStatus> downstream_status(LogicalFunctionRunStatus target) {
  switch (target) {
  case LogicalFunctionRunStatus::ReScheduled: return LogicalFunctionRunStatus::ReScheduled;
  case LogicalFunctionRunStatus::Failed: return LogicalFunctionRunStatus::OnHold;
  case LogicalFunctionRunStatus::Canceled: return LogicalFunctionRunStatus::Canceled;
  case LogicalFunctionRunStatus::Yanked: return LogicalFunctionRunStatus::Yanked;
  default: return std::nullopt;
  }
}

namespace {
// What the rounds start from: the applied runs, and their executions in the order of `runs`.
struct CommitStart {
  std::vector<std::string> producers;
  std::vector<std::string> executions;
  std::unordered_set<std::string> seen_executions;
};

CommitStart commit_start(std::span<const records::LogicalFunctionRunDB> runs,
                         std::span<const LogicalFunctionRunId> applied) {
  CommitStart out;
  std::unordered_set<std::string> applied_texts;
  for (const LogicalFunctionRunId& id : applied)
    if (applied_texts.emplace(id.text()).second)
      out.producers.emplace_back(id.text());
  for (const records::LogicalFunctionRunDB& run : runs)
    if (applied_texts.contains(std::string(run.id.text())) &&
        out.seen_executions.insert(std::string(run.execution_id.text())).second)
      out.executions.emplace_back(run.execution_id.text());
  return out;
}

// The rounds, from the first (run here, or already run and given) until nothing more commits.
asio::awaitable<Result<void>> commit_rounds(RunsConnection& db, CommitStart start,
                                            std::optional<queries::status_writes::CommitRound> first) {
  spdlog::logger& log = commit_log();
  // A transaction of another execution may wait only on what these runs produce: it is checked too,
  // and again whenever a round commits more runs. Committing a Done run settles no input and completes
  // no transaction, so a later round checks only the executions it adds; a round finds those itself.
  std::vector<std::string>& producers = start.producers;
  std::unordered_set<std::string>& seen_executions = start.seen_executions;
  std::vector<std::string> seen(start.executions);
  std::vector<std::string> unchecked = std::move(start.executions);
  for (;;) {
    queries::status_writes::CommitRound round;
    if (first) {
      round = std::move(*first);
      first.reset();
    } else {
      QX_CO_TRY(round, co_await commit_round(db, producers, unchecked, seen));
    }
    for (const std::string& e : round.checked)
      if (seen_executions.insert(e).second)
        seen.push_back(e);
    log.debug("execution.commit: LFR(s) eligible to commit commit_count={}", round.committed.size());
    if (round.committed.empty())
      break;
    // The round's one statement stands for the chunks its ids once took.
    queries::warn_chunked_query(commit_run_entity, round.committed.size());
    log.debug("execution.commit: committed LFR(s) committed_count={}", round.committed.size());
    unchecked.clear();
    for (const std::string& e : round.consumers)
      if (seen_executions.insert(e).second) {
        seen.push_back(e);
        unchecked.push_back(e);
      }
    if (unchecked.empty())
      break;
    producers.clear();
  }
  co_return Result<void>{};
}
} // namespace

asio::awaitable<Result<void>> commit_finished_transactions(RunsConnection& db,
                                                           std::span<const records::LogicalFunctionRunDB> runs,
                                                           std::span<const LogicalFunctionRunId> applied,
                                                           CommitLock commit_lock) {
  CommitStart start = commit_start(runs, applied);
  if (start.executions.empty())
    co_return Result<void>{};
  if (commit_lock == CommitLock::Take)
    QX_CO_CHECK(co_await lock_commits(db));
  co_return co_await commit_rounds(db, std::move(start), std::nullopt);
}

std::optional<queries::status_writes::DoneWriteWithFirstRound>
first_commit_round(std::span<const records::LogicalFunctionRunDB> runs, std::span<const LogicalFunctionRunId> applied,
                   LogicalFunctionRunStatus read) {
  const CommitStart start = commit_start(runs, applied);
  if (start.executions.empty())
    return std::nullopt;
  return queries::status_writes::done_write_with_first_round(start.producers, read, start.executions);
}

asio::awaitable<Result<void>> commit_after_first_round(RunsConnection& db,
                                                       std::span<const records::LogicalFunctionRunDB> runs,
                                                       std::span<const LogicalFunctionRunId> applied,
                                                       queries::status_writes::CommitRound first) {
  co_return co_await commit_rounds(db, commit_start(runs, applied), std::move(first));
}

asio::awaitable<Result<void>> on_hold_cascade(RunsConnection& db, std::span<const LogicalFunctionRunId> applied,
                                              LogicalFunctionRunStatus downstream) {
  std::vector<std::string> visited;
  std::unordered_set<std::string> seen;
  for (const LogicalFunctionRunId& id : applied)
    if (seen.emplace(id.text()).second)
      visited.emplace_back(id.text());
  const std::size_t applied_count = visited.size();
  std::vector<std::string> frontier = visited;
  const std::string_view final_statuses[] = {objects::code(LogicalFunctionRunStatus::Committed),
                                             objects::code(LogicalFunctionRunStatus::Canceled),
                                             objects::code(LogicalFunctionRunStatus::Yanked)};
  // The readers of the frontier's versions: the versions found by their producer, each version's
  // readers by the version and each reader's run by its key, each a statement of its own (OFFSET 0),
  // through the indexes. Joined as sets, the statistics of a catalog whose runs have nearly all ended
  // (one run expected not to be final) made the database read every run of the catalog, and then every
  // input, to find the few that a frontier reaches. The indexes are taken whatever the statistics say:
  // those of a fan-out (one version read by thousands of runs) make a scan of every input look as cheap
  // as the index for each version of the frontier.
  constexpr std::string_view reader = "reader", reader_run = "reader_run";
  const Sql reader_id = Sql::column(reader, queries::name_of(&CommitInputs::logical_function_run_id));
  Select readers;
  readers.column(queries::qcol(&CommitInputs::logical_function_run_id))
      .from(queries::relation_name<CommitInputs>())
      .where(queries::eq(queries::qcol(&CommitInputs::requirement_logical_table_data_version_id),
                         queries::qcol(&CommitVersions::id)))
      .offset(0);
  Select run;
  run.column(queries::qcol(&CommitRuns::status))
      .from(queries::relation_name<CommitRuns>())
      .where(queries::eq(queries::qcol(&CommitRuns::id), reader_id))
      .offset(0);
  while (!frontier.empty()) {
    Select s;
    s.distinct()
        .column(reader_id)
        .from(queries::relation_name<CommitVersions>())
        .join(queries::JoinKind::InnerLateral, readers, reader, Sql::value(true))
        .join(queries::JoinKind::InnerLateral, run, reader_run, Sql::value(true))
        .where(commit_any_of(queries::qcol(&CommitVersions::producer_logical_function_run_id), frontier))
        .where(queries::ne(reader_id, queries::qcol(&CommitVersions::producer_logical_function_run_id)))
        .where(queries::not_(commit_any_of(reader_id, visited)))
        // Final runs, even of later executions, keep their status and stop the walk.
        .where(queries::not_(commit_codes_in(Sql::column(reader_run, queries::name_of(&CommitRuns::status)),
                                             {final_statuses[0], final_statuses[1], final_statuses[2]})))
        .order_by(reader_id);
    const objects::SqlStatement statement = s.statement();
    QX_CO_TRY(auto found, co_await database::without_compilation(
                              db, database::by_index(
                                      db, database::fetch_scalars_of<std::string>(db, commit_run_entity, statement))));
    std::vector<std::string> next;
    add_new_texts(next, seen, found);
    for (const std::string& id : next)
      visited.push_back(id);
    frontier = std::move(next);
  }
  if (visited.size() == applied_count)
    co_return Result<void>{};
  std::vector<LogicalFunctionRunId> downstream_ids;
  for (std::size_t i = applied_count; i < visited.size(); ++i) {
    auto id = LogicalFunctionRunId::parse(visited[i]);
    if (!id)
      co_return fail(database::SqlError::dto_conversion_error(std::move(id).error()));
    downstream_ids.push_back(std::move(*id));
  }
  QX_CO_CHECK(co_await update_logical_function_runs_status_unless_final(db, downstream_ids, downstream));
  cascade_log().debug("execution.on_hold_cascade: propagated to downstream LFR(s) downstream_status={} "
                      "downstream_count={}",
                      objects::debug_name(downstream), downstream_ids.size());
  co_return Result<void>{};
}

} // namespace qx::runs
