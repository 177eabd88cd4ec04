#pragma once
// The query records of the metrics, in-flight and snapshot views. They are read with
// read_metrics_query: keys another record knows are skipped, so the snapshot reads MetricsQuery and
// InflightStatusQuery from the same query string. Window and status rules are the metrics
// service's, checked when it builds its request.

#include <cstdint>
#include <optional>
#include <vector>

#include "qx/objects/dxo/query.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects {
// clang-format off
#define QX_WINDOW_ALIGN(V)                          \
  V(Calendar, "Calendar", "Calendar", "calendar")   \
  V(Rolling, "Rolling", "Rolling", "rolling")
QX_TYPED_ENUM(WindowAlign, QX_WINDOW_ALIGN,
              "How the start of the window is computed from `from`.\n\n"
              "`Calendar` snaps the start to the calendar-unit boundary containing `from`; the\n"
              "end is `from` itself. A `span` above 1 extends back `span - 1` further full units\n"
              "before the snapped boundary (week-to-date, month-to-date, the last 3 quarters\n"
              "ending today). `Rolling` is a fixed-width window of exactly `span * unit` ending\n"
              "at `from` (trailing 7 days, last 24 hours, Tuesday-to-Tuesday weeks).")
#undef QX_WINDOW_ALIGN

#define QX_WINDOW_UNIT(V)                     \
  V(Hour, "Hour", "Hour", "hour")             \
  V(Day, "Day", "Day", "day")                 \
  V(Week, "Week", "Week", "week")             \
  V(Month, "Month", "Month", "month")         \
  V(Quarter, "Quarter", "Quarter", "quarter") \
  V(Year, "Year", "Year", "year")
QX_TYPED_ENUM(WindowUnit, QX_WINDOW_UNIT,
              "Calendar unit that drives both the window grammar (its width and the snap of\n"
              "its right edge) and the aggregation grain (one row per unit). Quarters and years\n"
              "are not stored as precomputed columns: the query groups by `ended_on_month_ms`\n"
              "and a later pass folds the monthly rows up.")
#undef QX_WINDOW_UNIT

#define QX_DIM(V)                                         \
  V(Collection, "Collection", "Collection", "collection") \
  V(Group, "Group", "Group", "group")
QX_TYPED_ENUM(Dim, QX_DIM,
              "Breakout dimension for the `/metrics` response. Selects whether\n"
              "nodes/edges are keyed on collection_id or group_id.")
#undef QX_DIM
// clang-format on
} // namespace qx::objects

namespace qx::records {

struct MetricsQuery {
  // Absent: collection.
  std::optional<Dim> dim;
  // Absent: day.
  std::optional<WindowUnit> unit;
  // Absent: calendar.
  std::optional<WindowAlign> align;
  // The window's right edge (exclusive), epoch milliseconds. Absent: now.
  std::optional<std::int64_t> from;
  // Absent: 1.
  std::optional<std::uint32_t> span;
  std::vector<CollectionId> collection;
  std::vector<CollectionId> collection_exclude;
  std::vector<GroupId> group;
  std::vector<GroupId> group_exclude;
  // Empty: committed runs only.
  std::vector<LogicalFunctionRunStatus> status;
};
QX_RECORD(MetricsQuery, (dim, unit, align, from, span, collection, collection_exclude, group, group_exclude, status))
// An absent list is an empty one.
QX_RECORD_DEFAULTS(MetricsQuery, "collection", "collection_exclude", "group", "group_exclude", "status")

struct InflightQuery {
  std::vector<CollectionId> collection;
  std::vector<CollectionId> collection_exclude;
  std::vector<GroupId> group;
  std::vector<GroupId> group_exclude;
  // Empty: no narrowing.
  std::vector<LogicalFunctionRunStatus> status;
};
QX_RECORD(InflightQuery, (collection, collection_exclude, group, group_exclude, status))
QX_RECORD_DEFAULTS(InflightQuery, "collection", "collection_exclude", "group", "group_exclude", "status")

struct InflightStatusQuery {
  // Empty: every in-flight status.
  std::vector<LogicalFunctionRunStatus> inflight_status;
};
QX_RECORD(InflightStatusQuery, (inflight_status))
QX_RECORD_DEFAULTS(InflightStatusQuery, "inflight_status")

} // namespace qx::records
