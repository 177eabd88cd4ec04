#include "qx/records/metrics_window.hpp"

#include <gtest/gtest.h>

namespace qx::records {
namespace dxo_metrics_window_test {

using S = LogicalFunctionRunStatus;

TEST(MetricsWindow, LimitsTheSpanByUnit) {
  struct Case {
    BucketUnit unit;
    std::uint32_t cap;
    std::string_view name;
  };
  for (Case c : {Case{BucketUnit::Hour, 168, "Hour"}, Case{BucketUnit::Day, 90, "Day"},
                 Case{BucketUnit::Week, 52, "Week"}, Case{BucketUnit::Month, 60, "Month"},
                 Case{BucketUnit::Quarter, 20, "Quarter"}, Case{BucketUnit::Year, 10, "Year"}}) {
    EXPECT_EQ(span_cap(c.unit), c.cap);
    EXPECT_TRUE(resolve_span(c.unit, c.cap));
    auto over = resolve_span(c.unit, c.cap + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), fmt::format("span {} exceeds cap {} for unit {}", c.cap + 1, c.cap, c.name));
    EXPECT_EQ(over.error().code(), "TimeWindowError::0001");
    EXPECT_EQ(over.error().api_error(), ApiError::InputError);
    auto zero = resolve_span(c.unit, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "span must be >= 1");
  }
  auto day = resolve_span(std::nullopt, std::nullopt);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->unit, BucketUnit::Day);
  EXPECT_EQ(day->span, 1u);
}

TEST(MetricsWindow, RefusesEmptyWindowsAndTooManyRows) {
  auto empty = check_window(10, 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "end_ms (10) must be greater than start_ms (10)");
  EXPECT_EQ(empty.error().code(), "TimeWindowError::0000");
  EXPECT_TRUE(check_window(10, 11));

  auto rows = check_gap_filled_rows(90, 100, 6);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "gap-filled response would have 54000 rows (90 buckets × 100 dims × 6 statuses), "
                                    "exceeds cap 50000; narrow the window or apply filters");
  EXPECT_EQ(rows.error().code(), "TimeWindowError::0003");
  EXPECT_TRUE(check_gap_filled_rows(50, 100, 10));
  // A product that overflows is refused, not wrapped around into a small number.
  EXPECT_FALSE(check_gap_filled_rows(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1));
}

TEST(MetricsWindow, FiltersStatusesByEndpoint) {
  auto none = metrics_statuses({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::vector{S::Committed});
  S ended[] = {S::Done, S::Failed};
  EXPECT_EQ(*metrics_statuses(ended), std::vector(std::begin(ended), std::end(ended)));
  S repeated[] = {S::Done, S::Done, S::Failed, S::Done};
  EXPECT_EQ(*metrics_statuses(repeated), std::vector(std::begin(ended), std::end(ended)));
  S running_twice[] = {S::Running, S::Scheduled, S::Running};
  EXPECT_EQ(*check_in_flight_statuses(running_twice), (std::vector{S::Running, S::Scheduled}));

  S running[] = {S::Committed, S::Running};
  auto not_ended = metrics_statuses(running);
  ASSERT_FALSE(not_ended);
  EXPECT_EQ(not_ended.error().message(), "status `R` is not ENDED; /metrics aggregates only ENDED statuses "
                                         "([Committed, Done, Error, Failed, Canceled, Yanked])");
  EXPECT_EQ(not_ended.error().code(), "StatusFilterError::0000");

  S committed[] = {S::Committed};
  auto not_in_flight = check_in_flight_statuses(committed);
  ASSERT_FALSE(not_in_flight);
  EXPECT_EQ(not_in_flight.error().message(), "status `C` is not IN_FLIGHT; /inflight returns only in-flight statuses "
                                             "([Scheduled, Requested, ReScheduled, Running, OnHold])");
  EXPECT_EQ(not_in_flight.error().code(), "StatusFilterError::0001");
  EXPECT_EQ(not_in_flight.error().api_error(), ApiError::InputError);
}

} // namespace dxo_metrics_window_test
} // namespace qx::records
