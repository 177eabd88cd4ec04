// The change that ends an attempt in failure: its status, its end time and the buckets the metrics read.

#include <gtest/gtest.h>

#include "qx/runs/status/physical_runs.hpp"

namespace failed_run_end_test {

using namespace qx::objects;
using qx::runs::failed_run_end;

TEST(FailedRunEnd, CarriesTheEndsBucketStartsAndLeavesTheRestOfTheAttemptAsItStands) {
  // 2024-03-06 13:45 UTC, a Wednesday.
  const AtTime ended = *AtTime::from_millis(1709732700000);
  auto end = failed_run_end(ended);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->status, PhysicalFunctionRunStatus::Failed);
  EXPECT_EQ(end->ended_on, ended);
  EXPECT_EQ(end->ended_on_hour_ms->value(), 1709730000000);  // 13:00
  EXPECT_EQ(end->ended_on_day_ms->value(), 1709683200000);   // 2024-03-06 00:00
  EXPECT_EQ(end->ended_on_week_ms->value(), 1709510400000);  // Monday 2024-03-04
  EXPECT_EQ(end->ended_on_month_ms->value(), 1709251200000); // 2024-03-01
  // Unset fields are not written: the attempt keeps when it was dispatched and started.
  EXPECT_FALSE(end->dispatched_on || end->started_on || end->metric_table_versions || end->metric_rows ||
               end->metric_data_bytes);
}

} // namespace failed_run_end_test
