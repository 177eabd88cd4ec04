// The metrics, in-flight and snapshot requests made from their query records: the window by unit,
// alignment and span, the status lists, and the order in which the refusals are reported.

#include <gtest/gtest.h>

#include "qx/projects/metrics_services.hpp"

namespace metrics_requests_test {

using qx::objects::LogicalFunctionRunStatus;
using qx::objects::WindowAlign;
using qx::objects::WindowUnit;
using qx::records::InflightQuery;
using qx::records::InflightStatusQuery;
using qx::records::MetricsQuery;
using S = LogicalFunctionRunStatus;

// Times are milliseconds since the Unix epoch, in 64 bits because a value such as 1710374400000
// doesn't fit in 32.
constexpr std::int64_t hour = 3'600'000;
constexpr std::int64_t day = 24 * hour;
constexpr std::int64_t mar_14_2024 = 1710374400000; // 2024-03-14T00:00Z
constexpr std::int64_t mar_31_noon = 1711886400000; // 2024-03-31T12:00Z
constexpr std::int64_t feb_29_noon = 1709208000000; // 2024-02-29T12:00Z
constexpr std::int64_t jan_1_2026 = 1767225600000;  // 2026-01-01T00:00Z, a Thursday

// Options passed as nullopt stay unset, so the function under test has to pick its own defaults;
// the status list and the filters are left empty.
MetricsQuery window(std::optional<WindowUnit> unit, std::optional<WindowAlign> align, std::int64_t from,
                    std::optional<std::uint32_t> span = std::nullopt) {
  MetricsQuery q;
  q.unit = unit;
  q.align = align;
  q.from = from;
  q.span = span;
  return q;
}

TEST(MetricsRequests, WindowsByUnitAlignmentAndSpan) {
  struct Case {
    const char* name;
    MetricsQuery query;
    std::int64_t start;
  };
  // Two calendar days ending on 15 March at 10:00 cover that day and the one before, so they start
  // on 14 March at 00:00. A month back from 31 March would be 31 February, which is cut to the
  // 29th in the leap year 2024 and keeps 12:00. A calendar week starts on its Monday: 1 January
  // 2026 is a Thursday, so the start lies three days earlier.
  const Case cases[] = {
      {"two calendar days", window(WindowUnit::Day, std::nullopt, mar_14_2024 + day + 10 * hour, 2), mar_14_2024},
      {"rolling month keeps the time of day", window(WindowUnit::Month, WindowAlign::Rolling, mar_31_noon),
       feb_29_noon},
      {"rolling week", window(WindowUnit::Week, WindowAlign::Rolling, jan_1_2026), jan_1_2026 - 7 * day},
      {"calendar week starts on Monday", window(WindowUnit::Week, std::nullopt, jan_1_2026 + hour),
       jan_1_2026 - 3 * day},
      {"default unit is the day", window(std::nullopt, std::nullopt, jan_1_2026 + hour), jan_1_2026},
  };
  for (const Case& c : cases) {
    // The second argument is the current time, which serves as the right edge only when the query
    // has none. Every case sets one, so the 0 must leave no trace in the window.
    auto request = qx::projects::metrics_request_from_query(c.query, 0);
    ASSERT_TRUE(request) << c.name << ": " << request.error().message();
    EXPECT_EQ(request->start_ms, c.start) << c.name;
    // The right edge is taken as given, even for calendar windows; only the start is aligned.
    EXPECT_EQ(request->end_ms, *c.query.from) << c.name;
    // No case names a status, so this is the default: committed runs only, grouped by collection.
    EXPECT_EQ(request->statuses, std::vector{S::Committed}) << c.name;
    EXPECT_EQ(request->dim, qx::objects::Dim::Collection) << c.name;
  }
  MetricsQuery none;
  auto now = qx::projects::metrics_request_from_query(none, jan_1_2026 + 5 * hour);
  ASSERT_TRUE(now);
  // With an empty query the window ends at the current time, 05:00, and starts at midnight of the
  // same day.
  EXPECT_EQ(std::pair(now->start_ms, now->end_ms), std::pair(jan_1_2026, jan_1_2026 + 5 * hour));
  EXPECT_EQ(now->unit, WindowUnit::Day);
}

TEST(MetricsRequests, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    MetricsQuery query;
    std::string code;
    std::string message;
  };
  // The window itself is valid, so the refusal can only come from the list: Done has ended and is
  // accepted, Running has not.
  MetricsQuery running = window(WindowUnit::Day, std::nullopt, jan_1_2026 + hour);
  running.status = {S::Done, S::Running};
  // This query has both faults, and the span error expected for it shows that the window is
  // checked before the statuses.
  MetricsQuery zero_and_running = running;
  zero_and_running.span = 0;
  // A calendar window of one day that ends at midnight starts at that same midnight, so start and
  // end are both 1767225600000 and the window is empty. The last two edges, 2^62 milliseconds
  // either way, fit the integer but not the calendar.
  const Case cases[] = {
      {"zero span", window(WindowUnit::Day, std::nullopt, jan_1_2026 + hour, 0), "TimeWindowError::0002",
       "span must be >= 1"},
      {"span over the cap", window(WindowUnit::Day, std::nullopt, jan_1_2026 + hour, 91), "TimeWindowError::0001",
       "span 91 exceeds cap 90 for unit Day"},
      {"calendar window ending on its boundary", window(WindowUnit::Day, std::nullopt, jan_1_2026),
       "TimeWindowError::0000", "end_ms (1767225600000) must be greater than start_ms (1767225600000)"},
      {"a status not ended", running, "StatusFilterError::0000",
       "status `R` is not ENDED; /metrics aggregates only ENDED statuses "
       "([Committed, Done, Error, Failed, Canceled, Yanked])"},
      {"the span before the statuses", zero_and_running, "TimeWindowError::0002", "span must be >= 1"},
      {"a right edge outside the calendar", window(WindowUnit::Day, std::nullopt, std::int64_t{1} << 62),
       "TimestampError::0000", ""},
      {"a right edge far in the past", window(WindowUnit::Day, WindowAlign::Rolling, -(std::int64_t{1} << 62)),
       "TimestampError::0000", ""},
  };
  for (const Case& c : cases) {
    auto request = qx::projects::metrics_request_from_query(c.query, 0);
    ASSERT_FALSE(request) << c.name;
    EXPECT_EQ(request.error().code(), c.code) << c.name;
    EXPECT_EQ(request.error().api_error(), qx::ApiError::InputError) << c.name;
    // An empty message marks a case where only the code and the kind of error are checked.
    if (!c.message.empty()) {
      EXPECT_EQ(request.error().message(), c.message) << c.name;
    }
  }
  // The cap is inclusive: 90 days pass where 91 were refused above.
  EXPECT_TRUE(qx::projects::metrics_request_from_query(window(WindowUnit::Day, std::nullopt, jan_1_2026 + 1, 90), 0));
}

TEST(MetricsRequests, StatusListsAreDistinctAndSnapshotsCheckTheInflightHalfFirst) {
  MetricsQuery q = window(WindowUnit::Day, std::nullopt, jan_1_2026 + hour);
  // Repeats are dropped and the order of first appearance stays, so Done, Done, Failed becomes
  // Done, Failed.
  q.status = {S::Done, S::Done, S::Failed};
  q.collection = {qx::objects::CollectionId::new_id()};
  q.group_exclude = {qx::objects::GroupId::new_id()};
  EXPECT_EQ(qx::projects::metrics_request_from_query(q, 0)->statuses, (std::vector{S::Done, S::Failed}));

  InflightQuery inflight;
  inflight.status = {S::Running, S::Scheduled, S::Running};
  EXPECT_EQ(qx::projects::inflight_request_from_query(inflight)->statuses, (std::vector{S::Running, S::Scheduled}));
  // An in-flight query without statuses keeps an empty list, whereas the metrics request falls
  // back to Committed.
  EXPECT_TRUE(qx::projects::inflight_request_from_query(InflightQuery{})->statuses.empty());
  inflight.status = {S::Committed};
  auto refused = qx::projects::inflight_request_from_query(inflight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "status `C` is not IN_FLIGHT; /inflight returns only in-flight statuses "
                                       "([Scheduled, Requested, ReScheduled, Running, OnHold])");

  // The second query brings only statuses, so the in-flight half must take its collection and
  // group filters from the metrics query.
  auto snapshot = qx::projects::snapshot_request_from_queries(q, InflightStatusQuery{{S::OnHold}}, 0);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->inflight.collection, q.collection);
  EXPECT_EQ(snapshot->inflight.group_exclude, q.group_exclude);
  EXPECT_EQ(snapshot->inflight.statuses, std::vector{S::OnHold});
  // Now both halves are wrong. A zero span alone gives TimeWindowError::0002, so the status error
  // expected below shows that the in-flight half is checked first.
  q.span = 0;
  auto both_wrong = qx::projects::snapshot_request_from_queries(q, InflightStatusQuery{{S::Done}}, 0);
  ASSERT_FALSE(both_wrong);
  EXPECT_EQ(both_wrong.error().code(), "StatusFilterError::0001");
}

} // namespace metrics_requests_test
