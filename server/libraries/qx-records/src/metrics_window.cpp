/*
 * Checks the limits of a metrics query and words the refusals. Spans are defaulted and capped per
 * unit, explicit windows must have a positive length, and the size of a gap-filled response is
 * computed before it is compared with a cap. Status filters are reduced to distinct values and
 * checked against the set the endpoint accepts.
 */
#include "qx/records/metrics_window.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace qx::records {

// Each kind reads only its own fields: SpanTooLarge uses cap, TooManyGapFilledRows uses row_cap.
// The other fields keep their defaults, so a caller sets just those its kind prints.
std::string TimeWindowError::message() const {
  switch (kind) {
  case Kind::EmptyWindow: return fmt::format("end_ms ({}) must be greater than start_ms ({})", end_ms, start_ms);
  case Kind::SpanTooLarge: return fmt::format("span {} exceeds cap {} for unit {}", span, cap, to_text(unit));
  case Kind::ZeroSpan: return "span must be >= 1";
  case Kind::TooManyGapFilledRows:
    return fmt::format("gap-filled response would have {} rows ({} buckets × {} dims × {} statuses), exceeds cap {}; "
                       "narrow the window or apply filters",
                       rows, buckets, dims, statuses, row_cap);
  }
  return {};
}

std::string TimeWindowError::debug() const {
  switch (kind) {
  case Kind::EmptyWindow: return fmt::format("EmptyWindow {{ start_ms: {}, end_ms: {} }}", start_ms, end_ms);
  case Kind::SpanTooLarge:
    return fmt::format("SpanTooLarge {{ span: {}, cap: {}, unit: {} }}", span, cap, to_text(unit));
  case Kind::ZeroSpan: return "ZeroSpan";
  case Kind::TooManyGapFilledRows:
    return fmt::format("TooManyGapFilledRows {{ rows: {}, buckets: {}, dims: {}, statuses: {}, cap: {} }}", rows,
                       buckets, dims, statuses, row_cap);
  }
  return {};
}

std::string StatusFilterError::message() const {
  // Any kind other than NotEnded is worded as the in-flight refusal. The field allowed already
  // holds the bracketed list made by names_text.
  if (kind == Kind::NotEnded)
    return fmt::format("status `{}` is not ENDED; /metrics aggregates only ENDED statuses ({})", status, allowed);
  return fmt::format("status `{}` is not IN_FLIGHT; /inflight returns only in-flight statuses ({})", status, allowed);
}

std::string StatusFilterError::debug() const {
  return fmt::format("{} {{ status: {:?}, allowed: {:?} }}", kind == Kind::NotEnded ? "NotEnded" : "NotInFlight",
                     status, allowed);
}

std::uint32_t span_cap(BucketUnit unit) {
  switch (unit) {
  case BucketUnit::Hour: return 168;
  case BucketUnit::Day: return 90;
  case BucketUnit::Week: return 52;
  case BucketUnit::Month: return 60;
  case BucketUnit::Quarter: return 20;
  case BucketUnit::Year: return 10;
  }
  // A value outside the enumerators gets a cap of 0, which makes resolve_span refuse every span
  // for it.
  return 0;
}

Result<WindowSpan> resolve_span(std::optional<BucketUnit> unit, std::optional<std::uint32_t> span) {
  // An absent unit means Day and an absent span means 1, so no arguments at all give one day. A
  // span of 91 without a unit is refused against the day cap of 90. An explicit 0 is an error and
  // is not replaced by the default.
  WindowSpan out{unit.value_or(BucketUnit::Day), span.value_or(1)};
  if (out.span == 0)
    return fail(TimeWindowError{TimeWindowError::Kind::ZeroSpan});
  if (std::uint32_t cap = span_cap(out.unit); out.span > cap)
    return fail(
        TimeWindowError{.kind = TimeWindowError::Kind::SpanTooLarge, .span = out.span, .cap = cap, .unit = out.unit});
  return out;
}

Result<> check_window(std::int64_t start_ms, std::int64_t end_ms) {
  // Equal bounds are refused as well: a window from 1000 to 1000 is empty.
  if (end_ms <= start_ms)
    return fail(TimeWindowError{.kind = TimeWindowError::Kind::EmptyWindow, .start_ms = start_ms, .end_ms = end_ms});
  return {};
}

Result<> check_gap_filled_rows(std::uint64_t buckets, std::uint64_t dims, std::uint64_t statuses) {
  std::uint64_t rows = 0;
  // If the first product overflows, || skips the second and rows holds a wrapped value. Setting it
  // to the maximum keeps a huge request from wrapping round to a small count that would pass the
  // cap; the refusal then shows that maximum as the row count.
  bool overflow = __builtin_mul_overflow(buckets, dims, &rows) || __builtin_mul_overflow(rows, statuses, &rows);
  if (overflow)
    rows = std::numeric_limits<std::uint64_t>::max();
  if (rows > gap_filled_row_cap)
    return fail(TimeWindowError{.kind = TimeWindowError::Kind::TooManyGapFilledRows,
                                .rows = rows,
                                .buckets = buckets,
                                .dims = dims,
                                .statuses = statuses,
                                .row_cap = gap_filled_row_cap});
  return {};
}

namespace {

// The set's variant names in brackets, as the refusals list them: "[Committed, Done]".
template <std::size_t N> std::string names_text(const LogicalFunctionRunStatus (&set)[N]) {
  std::string out = "[";
  for (auto s : set) {
    // The opening bracket is already in the text, so a size above 1 means that a name has been
    // written.
    if (out.size() > 1)
      out += ", ";
    out += debug_name(s);
  }
  return out + "]";
}

// The statuses asked for, each once in the order of its first occurrence; the first outside the set
// is refused.
template <std::size_t N>
Result<std::vector<LogicalFunctionRunStatus>> distinct_in(std::span<const LogicalFunctionRunStatus> asked,
                                                          const LogicalFunctionRunStatus (&set)[N],
                                                          StatusFilterError::Kind kind) {
  std::vector<LogicalFunctionRunStatus> out;
  for (auto s : asked) {
    // Repeats are dropped before the membership test. Since out holds only accepted members of the
    // set, it never grows past N entries and the linear searches stay short.
    if (std::ranges::find(out, s) != out.end())
      continue;
    if (std::ranges::find(set, s) == std::end(set))
      return fail(StatusFilterError{kind, std::string(code(s)), names_text(set)});
    out.push_back(s);
  }
  return out;
}

} // namespace

Result<std::vector<LogicalFunctionRunStatus>> metrics_statuses(std::span<const LogicalFunctionRunStatus> asked) {
  // No filter means Committed alone, not every ended status. check_in_flight_statuses has no such
  // default and returns an empty list for an empty request.
  if (asked.empty())
    return std::vector{LogicalFunctionRunStatus::Committed};
  return distinct_in(asked, ended_statuses, StatusFilterError::Kind::NotEnded);
}

Result<std::vector<LogicalFunctionRunStatus>>
check_in_flight_statuses(std::span<const LogicalFunctionRunStatus> asked) {
  return distinct_in(asked, in_flight_statuses, StatusFilterError::Kind::NotInFlight);
}

} // namespace qx::records
