#pragma once
// The statements of a worker's report on its attempt and of the commit that may follow it. Every write
// of the catalog goes through one connection, so each of these does in one round trip what the report
// decides there, and reads by indexed keys only what the report changes: its worker, its attempt, the
// attempt's run and pointer, and the transactions that the run's end may complete.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/database/pg.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries::status_writes {

// One text[] value in PostgreSQL's array syntax: a list of any length is one bound value.
SqlValue text_array(std::span<const std::string> items);

// Transaction-long advisory locks, each a SELECT of pg_advisory_xact_lock over its keys, lowest key
// first; the second key of a lock is hashtext of the id's text. Taken in one order (attempts, then
// executions, then the commit lock) so that two writers never wait on each other in a circle.
Sql execution_locks(std::span<const std::string> executions);
// The attempts' locks, then those of the executions they belong to, then the commit lock when asked.
Sql attempt_locks(std::span<const std::string> attempts, bool with_commit_lock);
// The one lock under which commits decide: each sees what the one before it committed.
Sql commit_lock();

// What a report writes on its worker's row.
struct WorkerRowChange {
  SqlValue started_on;              // written only where none is set yet
  std::optional<SqlValue> ended_on; // written when given
  SqlValue status;
  std::vector<SqlValue> unless_status; // a row in one of these keeps its status and times
};

// One row, the worker's project_id, when the worker exists: the transaction is then scoped to that
// project, the locks (one of the statements above, when given) are held, and the change is written on
// the worker's row, in that order. No row: no such worker, and nothing written or locked.
SqlStatement report_on_worker(const objects::WorkerId& worker, const WorkerRowChange& change,
                              const std::optional<Sql>& locks);

// What a report writes on its attempt: the assignments of the UPDATE, and the statuses of an attempt
// that the report leaves as it is.
struct AttemptChange {
  std::vector<std::pair<std::string_view, Sql>> assignments;
  std::vector<SqlValue> unless_status;
};

// The attempt as it was before the change, the logical run it belongs to (of its execution and
// function) and that run's current pointer, newest attempt first; the change is written on it.
SqlStatement report_on_attempt(const objects::PhysicalFunctionRunId& attempt, const AttemptChange& change);

struct ReportedAttempt {
  records::PhysicalFunctionRunDB attempt;
  std::optional<records::LogicalFunctionRunDB> run;
  std::optional<records::LogicalFunctionRunPointerDB> pointer;
};
database::PgResultOf<std::vector<ReportedAttempt>> reported_attempts(const database::PgRows& rows);

// What a Done report reads of a table it wrote, in one round trip: the attempt's data version of the
// table (attempt_data_version_of_table), and beside it, as "previous_" columns, the version that
// previous_data_version_with_data finds for that version's table and trigger time (NULL for none).
SqlStatement attempt_version_with_previous(const objects::PhysicalFunctionRunId& attempt,
                                           const objects::TableName& table);
// The previous version of a row of that read, none when there is none.
database::PgResultOf<std::optional<records::PhysicalTableDataVersionDB>> previous_version(const database::PgRows& rows,
                                                                                          int row);

// The attempts, each with the earliest-triggered logical run of its execution and function (none when
// there is none), by indexed keys: what the dispatch tick decides each message on. Read with
// reported_attempts (the pointers are not read).
SqlStatement attempts_with_runs(std::span<const std::string> attempts);

// One round of commits. The executions checked are `executions` and those whose runs consume what
// `producers` produce, less `seen`. In each, every transaction whose runs are all Done, and none of
// whose runs waits on an input (its version's latest pointer Pending or Voided, or its producer
// neither Done nor Committed), has its runs set to Committed; a run that is no longer Done keeps its
// status. Transactions are found from the Done runs of the executions and checked by existence on
// the transaction's runs, so the round reads no run that is not Done or part of what it commits.
SqlStatement commit_round(std::span<const std::string> producers, std::span<const std::string> executions,
                          std::span<const std::string> seen);

// A Done write and the commit's first round, two statements for one round trip, so that a run
// whose transaction the round commits is written once, Committed, rather than Done and then
// Committed. `write` locks the runs of `ids` whose status is still `read` and, when it locked every
// one of them, decides the round as commit_round(ids, executions, executions) would after
// they were written Done; it writes Done those of a transaction it does not commit (all of them when
// it did not lock every one: the round then checks nothing) and answers as a round does, with a row
// "written" for each run it or `commit` writes. `commit`, right after it, writes Committed the runs of
// the transactions it decided to commit: their Done runs and those of `ids`.
struct DoneWriteWithFirstRound {
  SqlStatement write;
  SqlStatement commit;
};
DoneWriteWithFirstRound done_write_with_first_round(std::span<const std::string> ids,
                                                    objects::LogicalFunctionRunStatus read,
                                                    std::span<const std::string> executions);

struct CommitRound {
  std::vector<std::string> checked;   // the executions the round checked
  std::vector<std::string> committed; // the runs it committed (the ids decided on), in id order
  std::vector<std::string> consumers; // the executions whose runs consume what those runs produce
  std::vector<std::string> written;   // of a Done write's first round: the runs of the write it wrote
};
database::PgResultOf<CommitRound> commit_round_of(const database::PgRows& rows);

} // namespace qx::queries::status_writes
