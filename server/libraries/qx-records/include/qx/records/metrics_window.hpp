#pragma once
// The refusals of a metrics or in-flight request: a window that is empty, too wide or whose
// gap-filled answer would be too large, and a status the endpoint does not aggregate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/enums.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct TimeWindowError {
  static constexpr std::string_view type_name = "TimeWindowError";

  enum class Kind : std::uint16_t { EmptyWindow = 0, SpanTooLarge = 1, ZeroSpan = 2, TooManyGapFilledRows = 3 };

  Kind kind;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::uint32_t span = 0;
  std::uint32_t cap = 0;
  BucketUnit unit = BucketUnit::Day;
  std::uint64_t rows = 0;
  std::uint64_t buckets = 0;
  std::uint64_t dims = 0;
  std::uint64_t statuses = 0;
  std::uint64_t row_cap = 0;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

struct StatusFilterError {
  static constexpr std::string_view type_name = "StatusFilterError";

  enum class Kind : std::uint16_t { NotEnded = 0, NotInFlight = 1 };

  Kind kind;
  std::string status;
  std::string allowed;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// The largest span of a window, by calendar unit.
std::uint32_t span_cap(BucketUnit unit);

inline constexpr std::uint64_t gap_filled_row_cap = 50000;

struct WindowSpan {
  BucketUnit unit;
  std::uint32_t span;
};

// The unit and span of a request: Day and 1 when not given; 0 and spans above the unit's cap fail.
Result<WindowSpan> resolve_span(std::optional<BucketUnit> unit, std::optional<std::uint32_t> span);
// A resolved window must end after it starts.
Result<> check_window(std::int64_t start_ms, std::int64_t end_ms);
// buckets × dims × statuses must stay within the cap; a product that overflows is over it too.
Result<> check_gap_filled_rows(std::uint64_t buckets, std::uint64_t dims, std::uint64_t statuses);

inline constexpr LogicalFunctionRunStatus ended_statuses[] = {
    LogicalFunctionRunStatus::Committed, LogicalFunctionRunStatus::Done,     LogicalFunctionRunStatus::Error,
    LogicalFunctionRunStatus::Failed,    LogicalFunctionRunStatus::Canceled, LogicalFunctionRunStatus::Yanked,
};
inline constexpr LogicalFunctionRunStatus in_flight_statuses[] = {
    LogicalFunctionRunStatus::Scheduled, LogicalFunctionRunStatus::Requested, LogicalFunctionRunStatus::ReScheduled,
    LogicalFunctionRunStatus::Running,   LogicalFunctionRunStatus::OnHold,
};

// The statuses a metrics request aggregates: those asked for, each once and all ended, or Committed
// alone when none is asked for. The first one not ended is refused.
Result<std::vector<LogicalFunctionRunStatus>> metrics_statuses(std::span<const LogicalFunctionRunStatus> asked);
// The statuses an in-flight request lists, each once (none: every in-flight status); the first one
// not in flight is refused.
Result<std::vector<LogicalFunctionRunStatus>> check_in_flight_statuses(std::span<const LogicalFunctionRunStatus> asked);

} // namespace qx::records
