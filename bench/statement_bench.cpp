// Writing statements with the query builder: what a worker's report builds before its first round trip
// (while it holds the one writer), and a request tick's multi-row insert.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qx/queries/statement.hpp"
#include "qx/queries/status_writes.hpp"

namespace {

using namespace qx::objects;
using qx::queries::Insert;
using qx::queries::Sql;
using qx::queries::SqlValue;
namespace status_writes = qx::queries::status_writes;

const PhysicalFunctionRunId attempt = PhysicalFunctionRunId::parse("pfr20260101-9").value();

// The change a Done report writes on its attempt.
status_writes::AttemptChange done_change() {
  status_writes::AttemptChange change;
  change.assignments.push_back({"status", Sql::value(SqlValue(std::string("D")))});
  change.assignments.push_back({"ended_on", Sql::value(SqlValue(std::string("2026-01-01T00:00:00Z")))});
  change.assignments.push_back({"started_on", Sql("COALESCE(") + Sql::ident("started_on") + ", " +
                                                  Sql::value(SqlValue(std::string("2026-01-01T00:00:00Z"))) + ")"});
  change.unless_status = {SqlValue(std::string("C")), SqlValue(std::string("E"))};
  return change;
}

void BM_ReportOnAttempt(benchmark::State& state) {
  const status_writes::AttemptChange change = done_change();
  for (auto _ : state) {
    SqlStatement s = status_writes::report_on_attempt(attempt, change);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReportOnAttempt);

void BM_AttemptVersionWithPrevious(benchmark::State& state) {
  const TableName table = TableName::try_from("t1").value();
  for (auto _ : state) {
    SqlStatement s = status_writes::attempt_version_with_previous(attempt, table);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AttemptVersionWithPrevious);

// The commit round a Done report sends: its run's execution checked, its run the producer.
void BM_CommitRound(benchmark::State& state) {
  const std::vector<std::string> producers{"fr20260101-0000000009"}, executions{"ep20260101-0000000001"};
  const std::vector<std::string> seen;
  for (auto _ : state) {
    SqlStatement s = status_writes::commit_round(producers, executions, seen);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CommitRound);

// A tick's insert of 50 attempts: 24 columns of bound values a row.
void BM_InsertFiftyRows(benchmark::State& state) {
  std::vector<std::string_view> columns;
  std::vector<std::string> names;
  for (int c = 0; c < 24; ++c)
    names.push_back("column_" + std::to_string(c));
  for (const std::string& name : names)
    columns.push_back(name);
  for (auto _ : state) {
    Insert insert("physical_function_runs");
    insert.columns(columns);
    for (int r = 0; r < 50; ++r) {
      std::vector<SqlValue> row;
      for (int c = 0; c < 24; ++c)
        row.emplace_back(std::string("pfr20260101-00000000") + std::to_string(r));
      insert.values(std::move(row));
    }
    auto s = insert.statement();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_InsertFiftyRows);

} // namespace
