#include "qx/runs/status/status_update.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/run_status.hpp"
#include "qx/runs/status/commit.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using objects::LogicalFunctionRunId;
using objects::LogicalFunctionRunStatus;

spdlog::logger& status_update_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::update_status");
  return log;
}

std::vector<objects::SqlValue> status_update_id_values(std::span<const LogicalFunctionRunId> ids) {
  std::vector<objects::SqlValue> out;
  out.reserve(ids.size());
  for (const LogicalFunctionRunId& id : ids)
    out.emplace_back(std::in_place_type<std::string>, std::string(id.text()));
  return out;
}

objects::SqlValue status_code_value(LogicalFunctionRunStatus status) {
  return objects::SqlValue(std::in_place_type<std::string>, std::string(objects::code(status)));
}

constexpr std::string_view status_write_entity = "Update Logical Function Run";

// The failure of a batch whose statements past the first `before` are the following writes.
QxError following_failure(std::span<const FollowingWrite> following, database::PgBatchError failed,
                          std::size_t before) {
  const FollowingWrite& write = following[failed.index - before];
  return database::entity_failure(write.entity, std::move(failed.error), write.bindings);
}

// The following writes on their own, in one round trip.
asio::awaitable<Result<void>> write_following(RunsConnection& db, std::span<const FollowingWrite> following) {
  if (following.empty())
    co_return Result<void>{};
  std::vector<objects::SqlStatement> statements;
  for (const FollowingWrite& write : following)
    statements.push_back(write.statement);
  auto ran = co_await database::run_batch(db, statements);
  if (!ran)
    co_return std::unexpected(following_failure(following, std::move(ran).error(), 0));
  co_return Result<void>{};
}

// The ids a status write returned.
Result<std::vector<std::string>> written_ids(const database::PgRows& rows) {
  std::vector<std::string> out;
  for (int r = 0; r < rows.rows(); ++r) {
    auto id = database::read_column_at<std::string>(rows, r, 0, rows.column_name(0));
    if (!id)
      return std::unexpected(database::entity_failure(status_write_entity, std::move(id).error()));
    out.push_back(std::move(*id));
  }
  return out;
}

// UPDATE logical_function_runs SET status WHERE id IN (chunk) [AND guard] RETURNING id.
Result<objects::SqlStatement> status_write_statement(std::span<const LogicalFunctionRunId> chunk,
                                                     const objects::SqlValue& code,
                                                     const std::optional<queries::Sql>& guard) {
  const std::vector<objects::SqlValue> values = status_update_id_values(chunk);
  queries::Update update = queries::update_of<objects::LogicalFunctionRunUpdateColumns>();
  update.set("status", code).where(queries::in_list(queries::Sql::ident("id"), values)).returning({"id"});
  if (guard)
    update.where(*guard);
  return update.statement();
}

// The guard of a status write: the status its decision was made on.
std::optional<queries::Sql> status_guard(LogicalFunctionRunStatus read) {
  return queries::eq(queries::Sql::ident("status"), queries::Sql::value(status_code_value(read)));
}

// The written status, named with a failure of its write.
objects::Binding status_binding(const objects::SqlValue& code) {
  return objects::Binding{"status", objects::to_display_string(code)};
}

// UPDATE logical_function_runs SET status WHERE id IN (chunk) [AND guard] RETURNING id, per chunk;
// the ids of the rows written. `following` goes out behind the first chunk's write, and is left empty.
// The caller warns of the chunking, once for the whole list it writes: a list split by the status each
// run was read in (so that each part is guarded by it) is still one update.
asio::awaitable<Result<std::vector<std::string>>>
update_logical_function_runs_status_chunked(RunsConnection& db, std::span<const LogicalFunctionRunId> ids,
                                            LogicalFunctionRunStatus status, const std::optional<queries::Sql>& guard,
                                            std::span<const FollowingWrite>& following) {
  const objects::SqlValue code = status_code_value(status);
  // The written status goes with a failure.
  const objects::Binding binding = status_binding(code);
  const std::span<const objects::Binding> bindings(&binding, 1);
  std::vector<std::string> written;
  for (std::span<const LogicalFunctionRunId> chunk : queries::chunks_of(ids)) {
    QX_CO_TRY(auto statement, status_write_statement(chunk, code, guard));
    std::vector<std::string> updated;
    if (following.empty()) {
      QX_CO_TRY(updated,
                co_await database::fetch_scalars_of<std::string>(db, status_write_entity, statement, bindings));
    } else {
      std::vector<objects::SqlStatement> statements{std::move(statement)};
      for (const FollowingWrite& write : following)
        statements.push_back(write.statement);
      auto ran = co_await database::run_batch(db, statements);
      if (!ran) {
        database::PgBatchError failed = std::move(ran).error();
        if (failed.index == 0)
          co_return std::unexpected(database::entity_failure(status_write_entity, std::move(failed.error), bindings));
        co_return std::unexpected(following_failure(following, std::move(failed), 1));
      }
      following = {};
      QX_CO_TRY(updated, written_ids(ran->front()));
    }
    for (std::string& id : updated)
      written.push_back(std::move(id));
  }
  co_return written;
}

// The runs as they now stand, locked until the transaction ends.
asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
lock_and_read_runs(RunsConnection& db, std::span<const LogicalFunctionRunId> ids) {
  const auto& relation = queries::relations::logical_function_runs;
  std::vector<records::LogicalFunctionRunDB> out;
  for (std::span<const LogicalFunctionRunId> chunk : queries::chunks_of(ids)) {
    const std::vector<objects::SqlValue> values = status_update_id_values(chunk);
    queries::Select select;
    select.columns(relation.columns)
        .from(relation.name)
        .where(queries::in_list(queries::Sql::ident("id"), values))
        .order_by(queries::Sql::ident("id"));
    const objects::SqlStatement statement = (select.sql() + " FOR NO KEY UPDATE").statement();
    QX_CO_TRY(auto rows,
              co_await database::fetch_all_of<records::LogicalFunctionRunDB>(db, relation.entity, statement));
    for (records::LogicalFunctionRunDB& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

// The runs among `applied` that a guarded write did not write (changed since they were read), read
// again, locked, and decided anew; those then written are added to `written`.
asio::awaitable<Result<void>> decide_changed_again(RunsConnection& db, const std::vector<LogicalFunctionRunId>& applied,
                                                   LogicalFunctionRunStatus target, records::ReqCtx& collected,
                                                   std::span<const FollowingWrite>& following,
                                                   std::set<std::string>& written) {
  std::vector<LogicalFunctionRunId> changed;
  for (const LogicalFunctionRunId& id : applied)
    if (!written.contains(std::string(id.text())))
      changed.push_back(id);
  if (changed.empty())
    co_return Result<void>{};
  status_update_log().debug("execution.update_status: LFR(s) changed since read, deciding again changed_count={}",
                            changed.size());
  QX_CO_TRY(auto now, co_await lock_and_read_runs(db, changed));
  std::map<std::string, LogicalFunctionRunStatus> current;
  for (const records::LogicalFunctionRunDB& run : now)
    current.emplace(std::string(run.id.text()), run.status);
  // Decided again in the order of the list; a run no longer visible is left.
  std::vector<records::RunStatus> again;
  for (const LogicalFunctionRunId& id : changed)
    if (auto found = current.find(std::string(id.text())); found != current.end())
      again.push_back({id, found->second});
  QX_CO_TRY(auto reapplied, records::filter_status_update(again, target, collected));
  if (!reapplied.empty()) {
    // Locked now: nothing else writes them before this transaction ends.
    const std::optional<queries::Sql> unguarded;
    QX_CO_TRY(auto done,
              co_await update_logical_function_runs_status_chunked(db, reapplied, target, unguarded, following));
    written.insert(done.begin(), done.end());
  }
  co_return Result<void>{};
}

// The ids of `applied` that were written, in its order.
std::vector<LogicalFunctionRunId> written_in_order(const std::vector<LogicalFunctionRunId>& applied,
                                                   std::set<std::string>& written) {
  std::vector<LogicalFunctionRunId> out;
  for (const LogicalFunctionRunId& id : applied)
    if (written.erase(std::string(id.text())) > 0)
      out.push_back(id);
  return out;
}

// Writes the target on the applied runs, each guarded by the status its decision was made on. A run
// that another transaction changed since it was read is read again, locked, and decided anew; so no
// interleaving writes a transition the table refuses. The ids written, in the order of `runs`.
asio::awaitable<Result<std::vector<LogicalFunctionRunId>>>
apply_guarded(RunsConnection& db, std::span<const records::RunStatus> runs,
              const std::vector<LogicalFunctionRunId>& applied, LogicalFunctionRunStatus target,
              records::ReqCtx& collected, std::span<const FollowingWrite> following) {
  std::map<std::string, LogicalFunctionRunStatus> read;
  for (const records::RunStatus& run : runs)
    read.try_emplace(std::string(run.id.text()), run.status);
  // One statement per status read: the guard is that status.
  std::map<LogicalFunctionRunStatus, std::vector<LogicalFunctionRunId>> by_status;
  for (const LogicalFunctionRunId& id : applied)
    by_status[read.at(std::string(id.text()))].push_back(id);
  queries::warn_chunked_query("Logical Function Run", applied.size());
  std::set<std::string> written;
  for (const auto& [status, ids] : by_status) {
    const std::optional<queries::Sql> guard = status_guard(status);
    QX_CO_TRY(auto done, co_await update_logical_function_runs_status_chunked(db, ids, target, guard, following));
    written.insert(done.begin(), done.end());
  }
  QX_CO_CHECK(co_await decide_changed_again(db, applied, target, collected, following, written));
  co_return written_in_order(applied, written);
}

// The ids a status write wrote, in the order of the runs, and the commit's first round when it went
// out with the write and decided on what the write wrote.
struct DoneWrite {
  std::vector<LogicalFunctionRunId> applied;
  std::optional<queries::status_writes::CommitRound> first_round;
};

// The status the runs were read with, when the write goes out with the commit's first round
// (write_done_with_first_round): a Done, as a Done report writes it with the commit lock held, of runs
// that were all read with one status and fit one statement. None otherwise.
std::optional<LogicalFunctionRunStatus> one_trip_read_status(std::span<const records::RunStatus> runs,
                                                             const std::vector<LogicalFunctionRunId>& applied,
                                                             LogicalFunctionRunStatus target, CommitLock commit_lock) {
  if (target != LogicalFunctionRunStatus::Done || commit_lock != CommitLock::Held || applied.empty() ||
      applied.size() > queries::MAX_QUERY_PARAMS)
    return std::nullopt;
  std::set<std::string> asked;
  for (const LogicalFunctionRunId& id : applied)
    asked.emplace(id.text());
  std::optional<LogicalFunctionRunStatus> read;
  for (const records::RunStatus& run : runs)
    if (asked.contains(std::string(run.id.text()))) {
      if (read && *read != run.status)
        return std::nullopt;
      read = run.status;
    }
  return read;
}

// The guarded Done write, the writes that follow it and the commit's first round, in one round trip:
// a Done report's turn of the writer then waits for the database twice rather than three times, and
// a run whose transaction commits is written once, Committed. The round decides only when the write
// locked every run as it was read, as the round after a write on its own would, and is kept only
// then. Otherwise (a run changed since it was read) the runs still as read are written Done, what the
// write left is decided again as apply_guarded does, and the commit starts afresh.
asio::awaitable<Result<DoneWrite>>
write_done_with_first_round(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> rows,
                            std::span<const records::RunStatus> statuses, LogicalFunctionRunStatus read,
                            const std::vector<LogicalFunctionRunId>& applied, records::ReqCtx& collected,
                            std::span<const FollowingWrite> following) {
  constexpr LogicalFunctionRunStatus target = LogicalFunctionRunStatus::Done;
  std::optional<queries::status_writes::DoneWriteWithFirstRound> both = first_commit_round(rows, applied, read);
  if (!both) {
    QX_CO_TRY(auto guarded, co_await apply_guarded(db, statuses, applied, target, collected, following));
    co_return DoneWrite{std::move(guarded), std::nullopt};
  }
  queries::warn_chunked_query("Logical Function Run", applied.size());
  const objects::Binding binding = status_binding(status_code_value(target));
  std::vector<objects::SqlStatement> statements{std::move(both->write)};
  for (const FollowingWrite& f : following)
    statements.push_back(f.statement);
  statements.push_back(std::move(both->commit));
  // The round's settings (commit_round) hold for the writes beside it too: each reaches its rows by key.
  auto batch =
      database::on_generic_plan_by_index(db, database::in_index_order(db, database::run_batch(db, statements)));
  auto ran = co_await std::move(batch);
  if (!ran) {
    database::PgBatchError failed = std::move(ran).error();
    if (failed.index == 0)
      co_return std::unexpected(
          database::entity_failure(status_write_entity, std::move(failed.error), std::span(&binding, 1)));
    if (failed.index <= following.size())
      co_return std::unexpected(following_failure(following, std::move(failed), 1));
    co_return std::unexpected(commit_round_failure(std::move(failed.error)));
  }
  auto decided = queries::status_writes::commit_round_of(ran->front());
  if (!decided)
    co_return std::unexpected(
        database::entity_failure(status_write_entity, std::move(decided).error(), std::span(&binding, 1)));
  std::set<std::string> written(decided->written.begin(), decided->written.end());
  std::set<std::string> asked;
  for (const LogicalFunctionRunId& id : applied)
    asked.emplace(id.text());
  DoneWrite out;
  if (written == asked)
    out.first_round = std::move(*decided);
  std::span<const FollowingWrite> none;
  QX_CO_CHECK(co_await decide_changed_again(db, applied, target, collected, none, written));
  out.applied = written_in_order(applied, written);
  co_return out;
}
} // namespace

asio::awaitable<Result<void>>
update_logical_function_runs_status_unless_final(RunsConnection& db, std::span<const LogicalFunctionRunId> ids,
                                                 LogicalFunctionRunStatus status) {
  const objects::SqlValue finals[] = {status_code_value(LogicalFunctionRunStatus::Committed),
                                      status_code_value(LogicalFunctionRunStatus::Canceled),
                                      status_code_value(LogicalFunctionRunStatus::Yanked)};
  const std::optional<queries::Sql> not_final = queries::not_in_list(queries::Sql::ident("status"), finals);
  std::span<const FollowingWrite> none;
  queries::warn_chunked_query("Logical Function Run", ids.size());
  QX_CO_CHECK(co_await update_logical_function_runs_status_chunked(db, ids, status, not_final, none));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> update_status(RunsConnection& db, std::span<const records::LogicalFunctionRunDB> runs,
                                            LogicalFunctionRunStatus target, records::ReqCtx& context,
                                            CommitLock commit_lock, std::span<const FollowingWrite> following) {
  spdlog::logger& log = status_update_log();
  std::vector<records::RunStatus> statuses;
  statuses.reserve(runs.size());
  for (const records::LogicalFunctionRunDB& run : runs)
    statuses.push_back({run.id, run.status});
  // Warnings reach the answer only when the whole step succeeds.
  records::ReqCtx collected;
  auto filtered = records::filter_status_update(statuses, target, collected);
  auto failed = [&](const QxError& error) {
    log.error("execution.update_status failed target_status={} input_count={} error={}", objects::debug_name(target),
              runs.size(), error.message());
  };
  if (!filtered) {
    failed(filtered.error());
    co_return std::unexpected(std::move(filtered).error());
  }
  log.debug("execution.update_status: filtered transitions input_count={} actionable_count={}", runs.size(),
            filtered->size());
  if (filtered->empty()) {
    log.debug("execution.update_status: no-op (all filtered)");
    records::record_warning(collected, records::UpdateStatusRunError::no_op());
    QX_CO_CHECK(co_await write_following(db, following));
  } else {
    Result<DoneWrite> write;
    if (const auto read = one_trip_read_status(statuses, *filtered, target, commit_lock)) {
      write = co_await write_done_with_first_round(db, runs, statuses, *read, *filtered, collected, following);
    } else {
      auto guarded = co_await apply_guarded(db, statuses, *filtered, target, collected, following);
      if (guarded)
        write = DoneWrite{std::move(*guarded), std::nullopt};
      else
        write = std::unexpected(std::move(guarded).error());
    }
    if (!write) {
      failed(write.error());
      co_return std::unexpected(std::move(write).error());
    }
    const std::vector<LogicalFunctionRunId>& applied = write->applied;
    Result<void> done;
    if (applied.empty()) {
      log.debug("execution.update_status: no-op (all filtered)");
      records::record_warning(collected, records::UpdateStatusRunError::no_op());
    } else {
      log.debug("execution.update_status: updated LFR(s) updated_count={}", applied.size());
      if (target == LogicalFunctionRunStatus::Done && write->first_round)
        done = co_await commit_after_first_round(db, runs, applied, std::move(*write->first_round));
      else if (target == LogicalFunctionRunStatus::Done)
        done = co_await commit_finished_transactions(db, runs, applied, commit_lock);
      else if (auto downstream = downstream_status(target))
        done = co_await on_hold_cascade(db, applied, *downstream);
    }
    if (!done) {
      failed(done.error());
      co_return done;
    }
  }
  for (records::Message& warning : collected.warnings)
    context.warnings.push_back(std::move(warning));
  co_return Result<void>{};
}

} // namespace qx::runs
