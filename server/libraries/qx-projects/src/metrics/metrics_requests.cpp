/*
 * Turns the query parameters of the metrics calls into checked requests: statuses, filters and a
 * time window in milliseconds. The current time is passed in, not read here, so the window depends
 * on the arguments alone. The snapshot builds on the metrics request and copies its filters into
 * the in-flight part, so both halves select by the same collections and groups.
 */
#include "qx/objects/clock.hpp"
#include "qx/projects/metrics_services.hpp"
#include "qx/records/metrics_window.hpp"

namespace qx::projects {

namespace {

using objects::BucketUnit;

// The cast relies on both enums giving a unit the same number, so a change to one has to be
// matched in the other.
BucketUnit query_bucket_unit(objects::WindowUnit unit) { return static_cast<BucketUnit>(unit); }

// The start of a window ending at `end`: span units back (rolling), or the unit holding `end` and
// span - 1 units before it (calendar). A start the calendar cannot reach is an outside time.
Result<std::int64_t> window_start(BucketUnit unit, std::int64_t end, std::uint32_t span, bool rolling) {
  // Widened to a signed type before it is negated; minus an unsigned 32-bit span would wrap to a
  // large positive number.
  const std::int64_t back = static_cast<std::int64_t>(span);
  // With days, a span of 3 and an end on 10 May at 15:00, rolling goes back 3 days to 7 May 15:00.
  // Calendar floors the end to 10 May 00:00 and adds 1 - 3 = -2 days, which gives 8 May 00:00.
  Result<std::int64_t> from = rolling ? Result<std::int64_t>(end) : objects::bucket_floor(unit, end);
  Result<std::int64_t> start = from ? objects::bucket_add(unit, *from, rolling ? -back : 1 - back) : std::move(from);
  // The error carries the end, since there is no start to show.
  if (!start)
    return fail(objects::TimestampError::invalid_timestamp_millis(end));
  QX_TRY(objects::utc_from_millis(*start));
  return *start;
}

} // namespace

Result<MetricsRequest> metrics_request_from_query(const records::MetricsQuery& query, std::int64_t now_ms) {
  const std::optional<BucketUnit> asked =
      query.unit ? std::optional<BucketUnit>(query_bucket_unit(*query.unit)) : std::nullopt;
  // Despite its name, `from` is the end of the window, which reaches back from there; when it is
  // not sent the window ends now.
  const std::int64_t end = query.from.value_or(now_ms);
  // An outside `from` would leave the calendar arithmetic below.
  QX_TRY(objects::utc_from_millis(end));
  const records::WindowSpan span = QX_TRY(records::resolve_span(asked, query.span));
  const bool rolling = query.align == objects::WindowAlign::Rolling;
  const std::int64_t start = QX_TRY(window_start(span.unit, end, span.span, rolling));
  QX_TRY(records::check_window(start, end));
  MetricsRequest request;
  request.statuses = QX_TRY(records::metrics_statuses(query.status));
  request.collection = query.collection;
  request.collection_exclude = query.collection_exclude;
  request.group = query.group;
  request.group_exclude = query.group_exclude;
  request.start_ms = start;
  request.end_ms = end;
  request.dim = query.dim.value_or(objects::Dim::Collection);
  request.unit = query.unit.value_or(objects::WindowUnit::Day);
  return request;
}

Result<InflightRequest> inflight_request_from_query(const records::InflightQuery& query) {
  InflightRequest request;
  request.statuses = QX_TRY(records::check_in_flight_statuses(query.status));
  request.collection = query.collection;
  request.collection_exclude = query.collection_exclude;
  request.group = query.group;
  request.group_exclude = query.group_exclude;
  return request;
}

Result<SnapshotRequest> snapshot_request_from_queries(const records::MetricsQuery& query,
                                                      const records::InflightStatusQuery& inflight,
                                                      std::int64_t now_ms) {
  SnapshotRequest request;
  // Checked before the metrics part, so a bad in-flight status is the error reported when the
  // window is wrong too.
  request.inflight.statuses = QX_TRY(records::check_in_flight_statuses(inflight.inflight_status));
  request.metrics = QX_TRY(metrics_request_from_query(query, now_ms));
  request.inflight.collection = request.metrics.collection;
  request.inflight.collection_exclude = request.metrics.collection_exclude;
  request.inflight.group = request.metrics.group;
  request.inflight.group_exclude = request.metrics.group_exclude;
  return request;
}

} // namespace qx::projects
