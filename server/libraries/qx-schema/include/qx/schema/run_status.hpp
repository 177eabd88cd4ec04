#pragma once
// The status of an execution and of a transaction, decided from the statuses of its logical runs, and
// whether an execution has finished: the rule is written here once and goes into every statement that
// decides it. A statement says how it counts runs (the status views count the rows of a join with the
// runs, the read of one execution sums its per-status counts); the rule writes the CASE over those
// counts. Text is the statement text's type: any type that string literals append to.

#include <array>
#include <functional>
#include <span>

#include "qx/objects/enums.hpp"

namespace qx::schema {

using RunStatus = objects::LogicalFunctionRunStatus;
using RunStatuses = std::span<const RunStatus>;

// The sets of run statuses the rule counts.
namespace run_statuses {
using enum objects::LogicalFunctionRunStatus;
inline constexpr std::array waiting{Scheduled};
inline constexpr std::array final{Committed, Canceled, Yanked};
inline constexpr std::array ended{Committed, Done, Failed, OnHold};
inline constexpr std::array failed{Failed, OnHold};
inline constexpr std::array active{Scheduled, Requested, ReScheduled, Running, Done, Error};
// A transaction's runs are atomic: each final status is its own, and it stalls only before commit.
inline constexpr std::array committed{Committed};
inline constexpr std::array canceled{Canceled};
inline constexpr std::array yanked{Yanked};
inline constexpr std::array ended_uncommitted{Done, Failed, OnHold};
} // namespace run_statuses

// How a statement writes the counts the rule is decided by.
template <class Text> struct RunCounts {
  // The count of the runs whose status is in the set.
  std::function<Text(RunStatuses)> in;
  // The count of all runs.
  Text runs;
  // The count of the rows the runs make: the runs, or one row for an execution without runs.
  Text rows;
};

// ExecutionStatus: S while every run waits, F when every run is final, L when every run has ended and
// one failed, R while one is active, U otherwise.
template <class Text> Text execution_status(const RunCounts<Text>& n) {
  namespace s = run_statuses;
  return Text("CASE WHEN ") + n.in(s::waiting) + " = " + n.runs + " THEN 'S' WHEN " + n.in(s::final) + " = " + n.runs +
         " THEN 'F' WHEN " + n.in(s::ended) + " = " + n.runs + " AND " + n.in(s::failed) + " > 0 THEN 'L' WHEN " +
         n.in(s::active) + " > 0 THEN 'R' ELSE 'U' END";
}

// TransactionStatus: S while every run waits, C, X or Y when every run is committed, canceled or
// yanked, L when every run has ended uncommitted and one failed, R while one is active, U otherwise.
template <class Text> Text transaction_status(const RunCounts<Text>& n) {
  namespace s = run_statuses;
  return Text("CASE WHEN ") + n.in(s::waiting) + " = " + n.runs + " THEN 'S' WHEN " + n.in(s::committed) + " = " +
         n.runs + " THEN 'C' WHEN " + n.in(s::canceled) + " = " + n.runs + " THEN 'X' WHEN " + n.in(s::yanked) + " = " +
         n.runs + " THEN 'Y' WHEN " + n.in(s::ended_uncommitted) + " = " + n.runs + " AND " + n.in(s::failed) +
         " > 0 THEN 'L' WHEN " + n.in(s::active) + " > 0 THEN 'R' ELSE 'U' END";
}

// An execution has finished when it has runs and every one is final.
template <class Text> Text finished(const RunCounts<Text>& n) { return n.rows + " = " + n.in(run_statuses::final); }

} // namespace qx::schema
