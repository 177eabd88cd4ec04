/*
 * Moves the pointers of logical function runs, and of the table data versions they produce, to the
 * attempts of a finished report. run_pointer_moves decides in memory which runs move and builds
 * their pointer rows. redirect_at_finish then inserts those rows and hands the moved runs to the
 * table step, which pairs old and new versions by table and inserts their pointer rows. Both calls
 * need the same attempts, because the table step finds the new versions through them.
 */
#include "qx/runs/status/finish.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/pointers.hpp"
#include "qx/records/conversions.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

spdlog::logger& redirect_log() {
  static spdlog::logger& log = common::log_target("qx_services::execution::layers::redirect_at_finish");
  return log;
}

using queries::status_writes::ReportedAttempt;

// One attempt joined to its run; a run reported with two attempts gives two pairs.
struct RunPair {
  objects::LogicalFunctionRunId run;
  objects::PhysicalFunctionRunId attempt;
  objects::ProjectId project_id;
  objects::UserId set_by;
  objects::TriggeredOn attempt_triggered_on;
};

// Whether a pointer moved.
asio::awaitable<Result<bool>> redirect_table_data_versions(RunsConnection& db,
                                                           std::span<const ReportedAttempt> attempts,
                                                           const std::vector<objects::LogicalFunctionRunId>& redirected,
                                                           const objects::AtTime& at) {
  std::vector<objects::PhysicalFunctionRunId> attempt_ids;
  for (const ReportedAttempt& reported : attempts)
    attempt_ids.push_back(reported.attempt.id);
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

  // Ids are compared by their text here, as in the two maps above, so lookups need no hash for the
  // id types.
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
    for (const ReportedAttempt& reported : attempts) {
      const records::PhysicalFunctionRunDB& attempt = reported.attempt;
      const std::optional<records::LogicalFunctionRunDB>& run = reported.run;
      // The report may hold runs whose pointer stayed where it was. Their tables must stay with
      // them, so only redirected runs go on.
      if (!run || !redirected_texts.contains(std::string(run->id.text())))
        continue;
      // A run without logical versions gets an empty list here, and so no pairs.
      const auto& produced = logical_by_run[std::string(run->id.text())];
      for (const records::PhysicalTableDataVersionDB* version : physical_by_attempt[std::string(attempt.id.text())])
        for (const records::LogicalTableDataVersionDB* candidate : produced)
          if (candidate->table_id == version->table_id) {
            // Versions pair up by table: if the attempt wrote tables A and B and the run has
            // logical versions for A and C, only A gives a pair. The first logical version found
            // for the table is taken.
            pairs.push_back({candidate->id, version->id, candidate->project_id, attempt.triggered_by_id});
            break;
          }
    }
  if (pairs.empty())
    co_return false;

  std::vector<objects::LogicalTableDataVersionId> logical_ids;
  for (const TablePair& pair : pairs)
    logical_ids.push_back(pair.logical);
  QX_CO_TRY(auto current, co_await queries::read_current_table_data_version_pointers(db, logical_ids));
  std::vector<records::LogicalTableDataVersionPointerDB> rows;
  for (const TablePair& pair : pairs) {
    auto found = current.find(pair.logical);
    // A logical version with no current pointer is left alone: this step replaces pointers and
    // does not create a first one.
    if (found == current.end())
      continue;
    const records::LogicalTableDataVersionPointerDB& q = found->second;
    // Only a pointer already bound to this very version is skipped, so repeating the step adds no
    // second row. Unlike a run's pointer, one in another status is bound again here.
    if (q.status == objects::LogicalPointerStatus::Bound && q.physical_table_data_version_id &&
        *q.physical_table_data_version_id == pair.physical)
      continue;
    QX_CO_TRY(auto row, records::logical_table_data_version_pointer(
                            pair.project_id, pair.logical, objects::LogicalPointerStatus::Bound,
                            std::optional(pair.physical), at, pair.set_by, objects::LogicalPointerReason::Rr));
    rows.push_back(std::move(row));
  }
  QX_CO_CHECK(co_await queries::insert_table_data_version_pointers(db, rows));
  // This speaks of table pointers only: run pointers may have moved even when it is false.
  co_return !rows.empty();
}
} // namespace

// Works only on what was read with the report and touches no database, so the caller can decide
// first and write later through redirect_at_finish. An unfinished report, or one without runs,
// gives no moves.
Result<RunPointerMoves> run_pointer_moves(std::span<const ReportedAttempt> attempts, bool done,
                                          const objects::AtTime& at) {
  RunPointerMoves out;
  if (!done || attempts.empty())
    return out;
  std::vector<RunPair> pairs;
  std::unordered_map<std::string, records::LogicalFunctionRunPointerDB> current;
  for (const ReportedAttempt& reported : attempts) {
    if (!reported.run)
      continue;
    const records::PhysicalFunctionRunDB& attempt = reported.attempt;
    const records::LogicalFunctionRunDB& run = *reported.run;
    pairs.push_back({run.id, attempt.id, run.project_id, attempt.triggered_by_id, attempt.triggered_on});
    // Kept by run, not by attempt: a pointer that came with one attempt serves the run's other
    // attempts too, and the last one seen wins.
    if (reported.pointer)
      current.insert_or_assign(std::string(run.id.text()), *reported.pointer);
  }
  if (pairs.empty())
    return out;

  std::unordered_set<std::string> redirected_texts;
  for (const RunPair& pair : pairs) {
    auto found = current.find(std::string(pair.run.text()));
    // Without a known pointer there is no time to compare with, so the run is not moved.
    if (found == current.end())
      continue;
    const records::LogicalFunctionRunPointerDB& p = found->second;
    // Only a bound pointer moves, and only to an attempt triggered after it was set.
    if (p.status != objects::LogicalPointerStatus::Bound)
      continue;
    if (p.physical_function_run_id && *p.physical_function_run_id == pair.attempt)
      continue;
    // The comparison is strict: with a pointer set at 1000, an attempt triggered at 1000 leaves it
    // and one triggered at 1001 moves it. An older attempt that finishes late therefore can't take
    // the pointer back.
    if (!(pair.attempt_triggered_on.value() > p.set_on.value()))
      continue;
    out.rows.push_back(QX_TRY(records::logical_function_run_pointer(
        pair.project_id, pair.run, objects::LogicalPointerStatus::Bound, std::optional(pair.attempt), at, pair.set_by,
        objects::LogicalPointerReason::Rr)));
    // Two qualifying attempts of one run add two rows, but the run is listed once, so its table
    // versions are looked up once.
    if (redirected_texts.emplace(pair.run.text()).second)
      out.redirected.push_back(pair.run);
  }
  return out;
}

asio::awaitable<Result<bool>> redirect_at_finish(RunsConnection& db, std::span<const ReportedAttempt> attempts,
                                                 const RunPointerMoves& moves, const objects::AtTime& at) {
  // Run pointers go first; if this insert fails, the error is returned before any table pointer is
  // touched.
  QX_CO_CHECK(co_await queries::insert_function_run_pointers(db, moves.rows));
  if (moves.redirected.empty())
    co_return false;
  redirect_log().debug("redirect_at_finish: LFR pointers flipped to replay attempts redirected={}",
                       moves.redirected.size());
  co_return co_await redirect_table_data_versions(db, attempts, moves.redirected, at);
}

} // namespace qx::runs
