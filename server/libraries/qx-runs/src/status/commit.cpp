#include "qx/runs/status/commit.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/identifiers.hpp"
#include "qx/queries/latest_pointer.hpp"
#include "qx/runs/status/status_locks.hpp"
#include "qx/runs/status/status_update.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
namespace ids = queries::ids;
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;
using queries::Select;
using queries::Sql;
using CommitRuns = records::LogicalFunctionRunDB;
using CommitInputs = records::LogicalFunctionRunInputDB;
using CommitVersions = records::LogicalTableDataVersionDB;
using CommitPointers = records::LogicalTableDataVersionPointerDB;

constexpr std::string_view commit_run_entity = "Logical Function Run";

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

// The runs of the executions' transactions in which every run is Done and no input waits on a
// version whose current pointer is Pending or Voided, or that a run neither Done nor Committed
// produces. Runs leave Done when their transaction commits, so the candidates come from the few Done
// runs of the executions (an index range) and each is checked by existence, not by counting every run
// of the executions.
Select eligible_runs_query(const std::vector<std::string>& executions) {
  using objects::LogicalFunctionRunStatus;
  const Sql done = Sql::value(commit_text(objects::code(LogicalFunctionRunStatus::Done)));
  constexpr std::string_view candidate = "done_run";
  constexpr std::string_view other = "other_run";
  Select not_done;
  not_done.column(Sql("1"))
      .from(queries::relation_name<CommitRuns>(), other)
      .where(queries::eq(queries::qcol(other, &CommitRuns::transaction_id),
                         queries::qcol(candidate, &CommitRuns::transaction_id)))
      .where(commit_any_of(queries::qcol(other, &CommitRuns::execution_id), executions))
      .where(queries::ne(queries::qcol(other, &CommitRuns::status), done));
  Select done_runs;
  done_runs.distinct()
      .column(queries::qcol(candidate, &CommitRuns::transaction_id))
      .from(queries::relation_name<CommitRuns>(), candidate)
      .where(commit_any_of(queries::qcol(candidate, &CommitRuns::execution_id), executions))
      .where(queries::eq(queries::qcol(candidate, &CommitRuns::status), done))
      .where(queries::not_exists(not_done));

  const std::string_view pending_statuses[] = {objects::code(objects::LogicalPointerStatus::Voided),
                                               objects::code(objects::LogicalPointerStatus::Pending)};
  Select pending = queries::lfr_inputs_latest_pointer_query();
  pending.column(Sql("1"))
      .join(queries::JoinKind::Inner, queries::relation_name<CommitRuns>(),
            queries::eq(queries::qcol(&CommitRuns::id), queries::qcol(&CommitInputs::logical_function_run_id)))
      .where(queries::eq(queries::qcol(&CommitRuns::transaction_id),
                         Sql::column("transactions_with_done_runs", "transaction_id")))
      .where(commit_any_of(queries::qcol(&CommitRuns::execution_id), executions))
      .where(queries::any_of({commit_codes_in(queries::qcol(ids::latest_pointer, &CommitPointers::status),
                                              {pending_statuses[0], pending_statuses[1]}),
                              queries::producer_unfinished_condition()}));

  Select main;
  main.with("transactions_with_done_runs", done_runs)
      .column(queries::qcol(&CommitRuns::id))
      .from(queries::relation_name<CommitRuns>())
      .join(queries::JoinKind::Inner, "transactions_with_done_runs",
            queries::eq(Sql::column("transactions_with_done_runs", "transaction_id"),
                        queries::qcol(&CommitRuns::transaction_id)))
      .where(queries::not_exists(pending))
      .order_by(queries::qcol(&CommitRuns::id));
  return main;
}

// The executions whose runs consume a version that one of the runs produces.
Select consumer_executions_query(const std::vector<std::string>& producers) {
  Select s;
  s.distinct()
      .column(queries::qcol(&CommitRuns::execution_id))
      .from(queries::relation_name<CommitInputs>())
      .join(queries::JoinKind::Inner, queries::relation_name<CommitVersions>(),
            queries::eq(queries::qcol(&CommitVersions::id),
                        queries::qcol(&CommitInputs::requirement_logical_table_data_version_id)))
      .join(queries::JoinKind::Inner, queries::relation_name<CommitRuns>(),
            queries::eq(queries::qcol(&CommitRuns::id), queries::qcol(&CommitInputs::logical_function_run_id)))
      .where(commit_any_of(queries::qcol(&CommitVersions::producer_logical_function_run_id), producers));
  return s;
}

// CommitRuns that finish a transaction serialise here: each sees the Done runs that an earlier one
// committed. Without it two runs of one transaction that become Done in concurrent transactions
// would each see the other still running, and their transaction would never commit.
asio::awaitable<Result<void>> lock_commit(RunsConnection& db) {
  const objects::SqlStatement statement = (Sql("SELECT pg_advisory_xact_lock(") + Sql::integer(0x5158) + ", hashtext(" +
                                           Sql::value(commit_text("logical_function_runs.commit")) + "))")
                                              .statement();
  QX_CO_CHECK(co_await database::execute_of(db, commit_run_entity, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::string>>> fetch_commit_texts(RunsConnection& db, const Select& select) {
  const objects::SqlStatement statement = select.statement();
  co_return co_await database::fetch_scalars_of<std::string>(db, commit_run_entity, statement);
}

asio::awaitable<Result<void>> write_committed(RunsConnection& db, const std::vector<std::string>& ids) {
  queries::warn_chunked_query(commit_run_entity, ids.size());
  const objects::SqlValue code = commit_text(objects::code(LogicalFunctionRunStatus::Committed));
  const std::span<const std::string> all(ids);
  for (std::span<const std::string> chunk : queries::chunks_of(all)) {
    std::vector<objects::SqlValue> values;
    for (const std::string& id : chunk)
      values.push_back(commit_text(id));
    queries::Update update("logical_function_runs");
    // Only a run still Done is committed: one a writer without the execution's lock changed keeps
    // its status.
    update.set("status", code)
        .where(queries::in_list(Sql::ident("id"), values))
        .where(
            queries::eq(Sql::ident("status"), Sql::value(commit_text(objects::code(LogicalFunctionRunStatus::Done)))));
    QX_CO_TRY(auto statement, update.statement());
    const objects::Binding binding{"status", objects::to_display_string(code)};
    const std::span<const objects::Binding> bindings(&binding, 1);
    QX_CO_CHECK(co_await database::execute_of(db, "Commit Logical Function Run", statement, bindings));
  }
  co_return Result<void>{};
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

asio::awaitable<Result<void>> commit_finished_transactions(RunsConnection& db,
                                                           std::span<const records::LogicalFunctionRunDB> runs,
                                                           std::span<const LogicalFunctionRunId> applied) {
  spdlog::logger& log = commit_log();
  std::unordered_set<std::string> applied_texts;
  for (const LogicalFunctionRunId& id : applied)
    applied_texts.emplace(id.text());
  std::vector<std::string> executions;
  std::unordered_set<std::string> seen_executions;
  for (const records::LogicalFunctionRunDB& run : runs)
    if (applied_texts.contains(std::string(run.id.text())) &&
        seen_executions.insert(std::string(run.execution_id.text())).second)
      executions.emplace_back(run.execution_id.text());
  if (executions.empty())
    co_return Result<void>{};

  QX_CO_CHECK(co_await lock_commit(db));
  std::vector<std::string> producers(applied_texts.begin(), applied_texts.end());
  // A transaction of another execution may wait only on what these runs produce: it is checked too,
  // and again whenever a round commits more runs. Committing a Done run settles no input and completes
  // no transaction, so a later round checks only the executions it adds.
  std::vector<std::string> unchecked = executions;
  for (;;) {
    QX_CO_TRY(auto consumers, co_await fetch_commit_texts(db, consumer_executions_query(producers)));
    for (const std::string& e : consumers)
      if (seen_executions.insert(e).second)
        unchecked.push_back(e);
    if (unchecked.empty())
      break;
    QX_CO_TRY(auto eligible, co_await fetch_commit_texts(db, eligible_runs_query(unchecked)));
    unchecked.clear();
    log.debug("execution.commit: LFR(s) eligible to commit commit_count={}", eligible.size());
    if (eligible.empty())
      break;
    QX_CO_CHECK(co_await write_committed(db, eligible));
    log.debug("execution.commit: committed LFR(s) committed_count={}", eligible.size());
    producers = std::move(eligible);
  }
  co_return Result<void>{};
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
  while (!frontier.empty()) {
    Select s;
    s.distinct()
        .column(queries::qcol(&CommitInputs::logical_function_run_id))
        .from(queries::relation_name<CommitInputs>())
        .join(queries::JoinKind::Inner, queries::relation_name<CommitVersions>(),
              queries::eq(queries::qcol(&CommitVersions::id),
                          queries::qcol(&CommitInputs::requirement_logical_table_data_version_id)))
        .join(queries::JoinKind::Inner, queries::relation_name<CommitRuns>(),
              queries::eq(queries::qcol(&CommitRuns::id), queries::qcol(&CommitInputs::logical_function_run_id)))
        .where(commit_any_of(queries::qcol(&CommitVersions::producer_logical_function_run_id), frontier))
        .where(queries::ne(queries::qcol(&CommitInputs::logical_function_run_id),
                           queries::qcol(&CommitVersions::producer_logical_function_run_id)))
        .where(queries::not_(commit_any_of(queries::qcol(&CommitInputs::logical_function_run_id), visited)))
        // Final runs, even of later executions, keep their status and stop the walk.
        .where(queries::not_(commit_codes_in(queries::qcol(&CommitRuns::status),
                                             {final_statuses[0], final_statuses[1], final_statuses[2]})))
        .order_by(queries::qcol(&CommitInputs::logical_function_run_id));
    QX_CO_TRY(auto found, co_await fetch_commit_texts(db, s));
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
