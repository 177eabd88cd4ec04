// An execution's row of the status view as the details read it for that execution alone: for runs in
// every mix of statuses that decides a status, with and without attempts that started and ended, the
// row is the view's own, column for column.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/queries/runs_statements.hpp"
#include "qx/testing/catalog.hpp"
#include "statement_fixture.hpp"

namespace execution_status_test {

using namespace qx::objects;
using qx::queries::testing::CatalogStatements;
using qx::queries::testing::Rows;

// Compares the statement that reads one execution's status with the same row taken from the
// executions__with_status view. For each case the test inserts an execution with a transaction,
// its runs and optionally two attempts, then reads the row both ways. The whole rows must agree,
// and the status and end time are also checked against the case itself.
class ExecutionStatus : public CatalogStatements {};

TEST_F(ExecutionStatus, OneExecutionsRowIsTheStatusViewsRow) {
  // Goes first: the inserts below refer to 'p1', 'c1' and 'fv1' without creating them.
  seed_work();
  const struct {
    std::vector<std::string> runs;
    bool attempts;
    // The status expected for the execution. Its letters are separate from those of the runs: a
    // run with "F" beside one with "D" gives "L", while "F" with "C" and "X" gives "U".
    std::string status;
  } cases[] = {
      {{}, false, "S"},
      {{}, true, "S"},
      {{"S", "S"}, false, "S"},
      {{"C", "C"}, true, "F"},
      {{"C", "X", "Y"}, true, "F"},
      {{"Y"}, false, "F"},
      {{"C", "D", "F"}, true, "L"},
      {{"D", "H"}, false, "L"},
      {{"C", "D"}, true, "R"},
      {{"S", "C"}, true, "R"},
      {{"R", "E", "RR", "RS"}, true, "R"},
      {{"H", "X"}, true, "U"},
      {{"F", "C", "X"}, false, "U"},
  };
  // Listed in the statement's own column order, since rows are compared by position; counted from
  // 0, ended_on is 17 and status is 18, the indexes used below.
  const std::string columns = "id, name, collection_id, function_id, function_version_id, triggered_on, "
                              "triggered_by_id, trigger_type, external_uid, recursion_options, collection, "
                              "collection_deleted, function, triggered_by, project, project_id, started_on, ended_on, "
                              "status, function_run_status_count";
  int n = 0;
  for (const auto& c : cases) {
    // Numbers the ids from 1. The loop deletes nothing, so later cases also show that the read
    // picks its execution out from among the others.
    ++n;
    const std::string e = fmt::format("ep20260101-{:010}", n), t = fmt::format("tx20260101-{:010}", n);
    std::string s =
        fmt::format("INSERT INTO executions (id, project_id, name, collection_id, function_version_id, "
                    "triggered_on, triggered_by_id) VALUES ('{0}', 'p1', 'run {1}', 'c1', 'fv1', "
                    "'2026-01-01 10:00:00+00', '00000000000000000000000004');"
                    "INSERT INTO transactions VALUES ('{2}', 'p1', 'c1', '{0}', 'F', 'k', now(), 'u', 'g1');",
                    e, n, t);
    int r = 0;
    for (const std::string& status : c.runs) {
      ++r;
      // The id joins case and run number: run 2 of case 3 is fr20260101-0003000002, with function
      // 'f2'.
      s += fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, "
                       "transaction_id, function_id, function_version_id, trigger, triggered_on, triggered_by_id, "
                       "status, group_id) VALUES ('fr20260101-{0:04}{1:06}', 'p1', 'c1', '{2}', '{3}', 'f{1}', 'fv1', "
                       "'M', '2026-01-01 10:00:00+00', 'u', '{4}', 'g1');",
                       n, r, e, t, status);
    }
    // Attempt 0 ends at 10:00:09 and attempt 1 at 10:01:09. Both have status 'D' whatever the case
    // expects, so the outcome must come from the runs.
    if (c.attempts)
      for (int a = 0; a < 2; ++a)
        s += fmt::format("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                         "execution_id, transaction_id, triggered_on, triggered_by_id, trigger, function_id, status, "
                         "started_on, ended_on) VALUES ('pfr20260101-{0:04}{1:06}', 'p1', 'c1', 'fv1', '{2}', '{3}', "
                         "now(), 'u', 'M', 'f1', 'D', '2026-01-01 10:0{1}:01+00', '2026-01-01 10:0{1}:09+00');",
                         n, a, e, t);
    sql(s);
    const Rows got = rows(qx::queries::execution_with_status(ExecutionId::parse(e).value()));
    ASSERT_EQ(got.size(), 1u) << e;
    EXPECT_EQ(got, catalog_.texts("SELECT " + columns + " FROM executions__with_status WHERE id = $1", {e})) << e;
    // Checked apart from the view, because two equally wrong rows would pass the comparison above.
    EXPECT_EQ(got[0][18], c.status) << e;
    // An execution whose runs are all final has ended when its last attempt did.
    EXPECT_EQ(got[0][17] != "<null>", c.attempts && c.status == "F") << e;
  }
  // An id that was never inserted gives no rows rather than a row of defaults.
  EXPECT_TRUE(rows(qx::queries::execution_with_status(ExecutionId::parse("ep20260101-99").value())).empty());
}

} // namespace execution_status_test
