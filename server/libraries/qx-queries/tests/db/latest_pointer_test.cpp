// The latest-pointer input query run on the installed catalog.

#include <chrono>

#include "qx/queries/latest_pointer.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"
#include "statement_fixture.hpp"

namespace latest_pointer_test {

namespace records = qx::records;

using namespace qx::queries;
using qx::queries::testing::Rows;

// Seeds a small catalog in which the inputs of run r1 stand for different cases, then compares
// what the latest-pointer query returns for them as text rows. A test calls seed() first and then
// inputs(), which adds the selected columns, the restriction to r1 and the order to the query
// under test. The expected rows follow from the seeded times and statuses, so a change to a seeded
// row has to be traced through both tests.
class LatestPointer : public qx::queries::testing::CatalogStatements {
protected:
  // r1 reads v0 (no producer), v2 (produced by the running r2), v3 (produced by the done r3), v4 (whose
  // only pointer is late), vs (produced by r1 itself) and vn (without pointer). v0 has two pointers set
  // at the same time and a newer one.
  void seed() {
    seed_work();
    // a2 goes in before a1 although both carry the same time, so a query that let the row inserted
    // last win the tie would return a1 and fail.
    sql(R"(
      INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                         trigger, triggered_on, triggered_by_id, status, group_id)
        VALUES ('r1', 'p1', 'c1', 'e1', 't1', 'f1', 'M', now(), 'u', 'R', 'g1'),
               ('r2', 'p1', 'c1', 'e1', 't1', 'f2', 'M', now(), 'u', 'R', 'g1'),
               ('r3', 'p1', 'c1', 'e1', 't1', 'f3', 'M', now(), 'u', 'D', 'g1');
      INSERT INTO logical_table_data_versions VALUES
        ('v0', 'p1', 'c1', 'e1', 't1', 'k', NULL, NULL, false, now(), 'u', 'g1'),
        ('v2', 'p1', 'c1', 'e1', 't1', 'k', 'r2', 0, false, now(), 'u', 'g1'),
        ('v3', 'p1', 'c1', 'e1', 't1', 'k', 'r3', 0, false, now(), 'u', 'g1'),
        ('v4', 'p1', 'c1', 'e1', 't1', 'k', NULL, NULL, false, now(), 'u', 'g1'),
        ('vs', 'p1', 'c1', 'e1', 't1', 'k', 'r1', 0, false, now(), 'u', 'g1'),
        ('vn', 'p1', 'c1', 'e1', 't1', 'k', NULL, NULL, false, now(), 'u', 'g1');
      INSERT INTO logical_table_data_version_pointers VALUES
        ('a2', 'p1', 'v0', 'B', NULL, '2026-01-01 00:00:00+00', 'u', 'TC'),
        ('a1', 'p1', 'v0', 'P', NULL, '2026-01-01 00:00:00+00', 'u', 'IM'),
        ('a3', 'p1', 'v0', 'V', NULL, '2026-02-01 00:00:00+00', 'u', 'OR'),
        ('b1', 'p1', 'v2', 'P', NULL, '2026-01-01 00:00:00+00', 'u', 'IM'),
        ('c1', 'p1', 'v3', 'B', NULL, '2026-01-10 00:00:00+00', 'u', 'TC'),
        ('e1', 'p1', 'v4', 'B', NULL, '2026-03-01 00:00:00+00', 'u', 'TC'),
        ('d1', 'p1', 'vs', 'B', NULL, '2026-01-01 00:00:00+00', 'u', 'TC');
      INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id,
                                               logical_function_run_id, requirement_logical_table_data_version_id,
                                               requirement_input_idx, requirement_dependency_pos,
                                               requirement_version_pos)
        VALUES ('i0', 'p1', 'c1', 'e1', 't1', 'r1', 'v0', 0, 0, 0),
               ('i2', 'p1', 'c1', 'e1', 't1', 'r1', 'v2', 1, 1, 0),
               ('i3', 'p1', 'c1', 'e1', 't1', 'r1', 'v3', 2, 2, 0),
               ('i4', 'p1', 'c1', 'e1', 't1', 'r1', 'v4', 3, 3, 0),
               ('is', 'p1', 'c1', 'e1', 't1', 'r1', 'vs', 4, 4, 0),
               ('in', 'p1', 'c1', 'e1', 't1', 'r1', 'vn', 5, 5, 0);
    )");
  }

  // With std::nullopt no pointer is too late; otherwise pointers set after the given time are left
  // out.
  Rows inputs(std::optional<qx::objects::SqlDateTime> at) {
    using Inputs = records::LogicalFunctionRunInputDB;
    using Pointers = records::LogicalTableDataVersionPointerDB;
    Select s = lfr_inputs_latest_pointer_query(at);
    // The pointer's columns are reached through the ids::latest_pointer alias, so the query has to
    // join the pointers under that name.
    s.column(qcol(&Inputs::id))
        .column(qcol(ids::latest_pointer, &Pointers::id))
        .column(qcol(ids::latest_pointer, &Pointers::status))
        .column(producer_unfinished_condition())
        .where(eq(qcol(&Inputs::logical_function_run_id), Sql::value(std::string("r1"))))
        .order_by(qcol(&Inputs::id));
    return rows(s.statement());
  }
};

TEST_F(LatestPointer, EachInputGetsTheNewestPointerOfItsVersion) {
  seed();
  // Two of the six inputs must not appear: "is", because r1 produced vs itself, and "in", because
  // vn has no pointer. Only i2 has the flag t: its producer r2 has status R, while r3 has D and v0
  // and v4 have no producer.
  EXPECT_EQ(inputs(std::nullopt),
            (Rows{{"i0", "a3", "V", "f"}, {"i2", "b1", "P", "t"}, {"i3", "c1", "B", "f"}, {"i4", "e1", "B", "f"}}));
}

TEST_F(LatestPointer, AtATimeLaterPointersAreIgnoredAndTiesGoToTheGreaterId) {
  seed();
  using namespace std::chrono;
  const qx::objects::SqlDateTime at{sys_days(2026y / 1 / 15)};
  // 15 January lies before a3 and e1. So i0 falls back to the pointers of 1 January, where a2
  // beats a1, and i4 vanishes because its single pointer is from March.
  EXPECT_EQ(inputs(at), (Rows{{"i0", "a2", "B", "f"}, {"i2", "b1", "P", "t"}, {"i3", "c1", "B", "f"}}));
  // A pointer set exactly at the time counts.
  const qx::objects::SqlDateTime at_c1{sys_days(2026y / 1 / 10)};
  EXPECT_EQ(inputs(at_c1), (Rows{{"i0", "a2", "B", "f"}, {"i2", "b1", "P", "t"}, {"i3", "c1", "B", "f"}}));
  // One millisecond before c1 was set v3 has no pointer yet, so i3 drops out instead of coming
  // back with an empty pointer.
  const qx::objects::SqlDateTime before_c1{sys_days(2026y / 1 / 10) - milliseconds(1)};
  EXPECT_EQ(inputs(before_c1), (Rows{{"i0", "a2", "B", "f"}, {"i2", "b1", "P", "t"}}));
}

} // namespace latest_pointer_test
