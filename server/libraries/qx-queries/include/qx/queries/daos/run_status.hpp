#pragma once
// The writes of run statuses, for a worker's report and every other writer of statuses: the report's
// round trip on its worker and attempt, the status writes of logical runs and what goes out behind
// them, the commit rounds, the reads of the cascade, the locks of status writers, the changes of
// attempts and the status of physical table data versions. Each runs its own statements (pipelined
// where they share a round trip, with the planner settings they were measured with), decodes what
// they answer and fails with the error of the entity that failed, so a caller never sees a row or
// the place of a statement in a batch.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/bindings.hpp"
#include "qx/objects/builder.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/status_writes.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

// ---- the locks of status writers ------------------------------------------------------------------

// The locks of the executions.
boost::asio::awaitable<Result<void>> lock_executions(CatalogConnection& db,
                                                     std::span<const objects::ExecutionId> executions);

// The attempts' own locks, then those of the executions they belong to (an attempt not found takes
// only its own).
boost::asio::awaitable<Result<void>>
lock_attempts_with_executions(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts);

// The statement of the attempt's locks and its execution's (and the commit lock when asked), for a
// report that takes them within its first statement.
Sql attempt_report_locks(const objects::PhysicalFunctionRunId& attempt, bool with_commit_lock);

// The commit lock, for a commit whose caller does not hold it yet.
boost::asio::awaitable<Result<void>> lock_commits(CatalogConnection& db);

// ---- attempts -------------------------------------------------------------------------------------

// The change written to attempts. started_on keeps a start already set; the optional fields are
// written only when present; status always.
struct UpdatePhysicalFunctionRunDB {
  std::optional<objects::AtTime> dispatched_on;
  std::optional<objects::AtTime> started_on;
  std::optional<objects::AtTime> ended_on;
  objects::PhysicalFunctionRunStatus status;
  std::optional<objects::EpochMs> ended_on_hour_ms;
  std::optional<objects::EpochMs> ended_on_day_ms;
  std::optional<objects::EpochMs> ended_on_week_ms;
  std::optional<objects::EpochMs> ended_on_month_ms;
  std::optional<objects::TableVersionCount> metric_table_versions;
  std::optional<objects::RowCount> metric_rows;
  std::optional<objects::ByteCount> metric_data_bytes;
};
QX_RECORD(UpdatePhysicalFunctionRunDB,
          (dispatched_on, started_on, ended_on, status, ended_on_hour_ms, ended_on_day_ms, ended_on_week_ms,
           ended_on_month_ms, metric_table_versions, metric_rows, metric_data_bytes))

// Every field but status may stay unset (absent).
struct UpdatePhysicalFunctionRunDBBuilder : objects::Builder<UpdatePhysicalFunctionRunDB> {
  UpdatePhysicalFunctionRunDBBuilder();
};

// The change as the assignments of an UPDATE of physical_function_runs, in column order.
std::vector<std::pair<std::string_view, Sql>> physical_run_assignments(const UpdatePhysicalFunctionRunDB& change);

// Writes the change on the attempts, one statement per chunk of at most MAX_QUERY_PARAMS ids in list
// order; the rows changed, summed. An empty list runs nothing. With `still_in`, only the attempts
// still in that status change: one that moved on since it was read keeps its row.
boost::asio::awaitable<Result<std::uint64_t>>
update_physical_function_runs_chunked(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> ids,
                                      const UpdatePhysicalFunctionRunDB& change,
                                      std::optional<objects::PhysicalFunctionRunStatus> still_in = std::nullopt);

// ---- a worker's report ----------------------------------------------------------------------------

// What a report writes on its worker's row: the first start, the end when given, and the status,
// which a row in one of `unless_status` keeps (with its times).
struct WorkerReportWrite {
  objects::WorkerId worker;
  std::optional<objects::AtTime> started_on;
  std::optional<objects::AtTime> ended_on;
  objects::WorkerStatus status;
  std::vector<objects::WorkerStatus> unless_status;
};

// The step in which a caller runs a report's round trip (a log span of its own): it awaits the work it
// is given and answers its outcome. The outcome is the failure of the worker's write, or success;
// what the round trip answered is read after it.
using ReportStep = std::function<boost::asio::awaitable<Result<void>>(boost::asio::awaitable<Result<void>>)>;

// The worker's project, and what the statements sent behind the report answered: the rows of each in
// order, or the first that failed (by its place among them, with the rows of those before it).
struct WorkerReported {
  objects::ProjectId project;
  std::expected<std::vector<database::PgRows>, database::PgBatchError> behind;
};

// Records the report on the worker's row and scopes the transaction to the worker's project, in one
// statement that also takes `locks` (one of status_writes' lock statements) when given, with `behind`
// after it in its round trip (they run once the locks are held, in the worker's project). A failure of
// the report's statement is "Update Worker"'s, with the written values. No such worker: not found,
// naming "Worker", whatever `behind` answered (the caller's transaction then keeps nothing of them).
boost::asio::awaitable<Result<WorkerReported>> report_on_worker(CatalogConnection& db, const WorkerReportWrite& report,
                                                                const std::optional<Sql>& locks,
                                                                std::span<const SqlStatement> behind,
                                                                const ReportStep& step);

// A report on an attempt, as its callback writes it in one round trip: the worker's row with the
// attempt's locks (and the commit lock for a Done report), the change of the attempt, which an
// attempt in one of `unless_status` does not take, and the reads of the versions the attempt wrote of
// `written_tables`, in their order.
struct AttemptReport {
  WorkerReportWrite worker;
  objects::PhysicalFunctionRunId attempt;
  bool with_commit_lock = false;
  UpdatePhysicalFunctionRunDB change;
  std::vector<objects::PhysicalFunctionRunStatus> unless_status;
  std::vector<objects::TableName> written_tables;
};

// The attempt's data version of a table, and the newest version of the table with data whose logical
// version was triggered at or before this one's, as the newest Bound pointer of that logical version
// designates it.
struct WrittenVersion {
  records::PhysicalTableDataVersionDB version;
  std::optional<records::PhysicalTableDataVersionDB> previous;
};

// What the report's round trip read: the worker's project; the attempt as it was before the change,
// each row with its run and that run's pointer; and for each written table, in order, its versions or
// the failure of their read, named "Physical Table Data Version" (no version of the attempt: not found),
// held for the caller, who uses it only where nothing has moved the tables' pointers since.
struct AttemptReported {
  objects::ProjectId project;
  std::vector<status_writes::ReportedAttempt> attempts;
  std::vector<Result<WrittenVersion>> written;
};

// The report's round trip. Failures, in the order they are checked: the worker's write ("Update
// Worker"), no such worker ("Worker"), the attempt's write ("Update Physical Function Run", with the
// written values), the reads of the written versions ("Physical Table Data Version"), the attempt's
// rows ("Physical Function Run").
boost::asio::awaitable<Result<AttemptReported>> write_attempt_report(CatalogConnection& db, const AttemptReport& report,
                                                                     const ReportStep& step);

// ---- physical table data versions -----------------------------------------------------------------

// The versions of the table for the attempt, read now in one round trip.
boost::asio::awaitable<Result<WrittenVersion>> read_written_version(CatalogConnection& db,
                                                                    const objects::PhysicalFunctionRunId& attempt,
                                                                    const objects::TableName& table);

// A write that reads and writes nothing a status update reads or writes, sent in the round trip of
// the update's first status write, behind it, so that it takes no round trip of its own. Its failure
// is its own: the entity and the written values name it.
struct FollowingWrite {
  SqlStatement statement;
  std::string_view entity;
  std::vector<objects::Binding> bindings;
};

// The status of the version as a following write ("Update Table Data Version").
Result<FollowingWrite> data_version_status_write(const objects::PhysicalTableDataVersionId& version,
                                                 const DataVersionStatus& status);

// The write on its own, now.
boost::asio::awaitable<Result<void>> run_following_write(CatalogConnection& db, const FollowingWrite& write);

// The writes on their own, in one round trip; none runs nothing.
boost::asio::awaitable<Result<void>> write_following(CatalogConnection& db, std::span<const FollowingWrite> following);

// ---- logical function runs ------------------------------------------------------------------------

// UPDATE logical_function_runs SET status WHERE id IN (chunk) [AND status = still_in] RETURNING id, per
// chunk of at most MAX_QUERY_PARAMS ids in list order; the ids of the rows written. A failure is "Update
// Logical Function Run"'s, with the written status. `following` goes out behind the first chunk's write,
// and is left empty. The caller warns of the chunking, once for the whole list it writes. A logical
// run's change (UpdateLogicalFunctionRunDB) is its status alone, so the status is passed as it is.
boost::asio::awaitable<Result<std::vector<std::string>>> update_logical_function_runs_status_chunked(
    CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> ids, objects::LogicalFunctionRunStatus status,
    std::optional<objects::LogicalFunctionRunStatus> still_in, std::span<const FollowingWrite>& following);

// The same for every run of `ids` that is not final (Committed, Canceled, Yanked): a run that became
// final since it was read keeps its status. Warns of the chunking itself.
boost::asio::awaitable<Result<void>>
update_logical_function_runs_status_unless_final(CatalogConnection& db,
                                                 std::span<const objects::LogicalFunctionRunId> ids,
                                                 objects::LogicalFunctionRunStatus status);

// The runs as they now stand, locked until the transaction ends, chunk after chunk, each by id.
boost::asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
lock_and_read_runs(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> ids);

// ---- commits and the cascade ----------------------------------------------------------------------

// One round of commits (status_writes::commit_round). A failure is "Commit Logical Function Run"'s.
boost::asio::awaitable<Result<status_writes::CommitRound>> commit_round(CatalogConnection& db,
                                                                        std::span<const std::string> producers,
                                                                        std::span<const std::string> executions,
                                                                        std::span<const std::string> seen);

// The Done write of the runs of `ids` still `read`, the writes that follow it and the commit's first
// round over `executions`, in one round trip (status_writes::done_write_with_first_round): what the
// round decided, with the runs the write wrote. A failure is the Done write's ("Update Logical Function
// Run"), a following write's own, or the commit's ("Commit Logical Function Run").
boost::asio::awaitable<Result<status_writes::CommitRound>>
done_write_with_first_round(CatalogConnection& db, std::span<const std::string> ids,
                            objects::LogicalFunctionRunStatus read, std::span<const std::string> executions,
                            std::span<const FollowingWrite> following);

// The runs, by id, that consume what the runs of `frontier` produce, less those of `visited` and those
// already final (Committed, Canceled, Yanked), which stop a cascade; in id order, each once.
boost::asio::awaitable<Result<std::vector<std::string>>>
downstream_readers(CatalogConnection& db, std::span<const std::string> frontier, std::span<const std::string> visited);

// The ids that downstream_readers answered, as run ids.
Result<std::vector<objects::LogicalFunctionRunId>> logical_function_run_ids(std::span<const std::string> texts);

} // namespace qx::queries
