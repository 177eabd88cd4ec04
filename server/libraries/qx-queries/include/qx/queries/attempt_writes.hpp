#pragma once
// The status change of attempts: UPDATE "physical_function_runs" SET the change's fields, the
// attempts it applies to added by change_attempts (runs_statements.hpp). The change is any record of
// the fields below: every field but the status may be absent, and an absent one leaves its column;
// the start is written only where the attempt has none yet.

#include <optional>
#include <string_view>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

namespace detail {
template <class T> void set_when_present(Update& update, std::string_view column, const std::optional<T>& value) {
  if (value)
    update.set(column, field_sql_value(*value));
}
} // namespace detail

template <class Change> Update attempt_status_change(const Change& change) {
  Update update("physical_function_runs");
  detail::set_when_present(update, "dispatched_on", change.dispatched_on);
  update.set("started_on", first_value_kept("started_on", field_sql_value(change.started_on)));
  detail::set_when_present(update, "ended_on", change.ended_on);
  update.set("status", field_sql_value(change.status));
  detail::set_when_present(update, "ended_on_hour_ms", change.ended_on_hour_ms);
  detail::set_when_present(update, "ended_on_day_ms", change.ended_on_day_ms);
  detail::set_when_present(update, "ended_on_week_ms", change.ended_on_week_ms);
  detail::set_when_present(update, "ended_on_month_ms", change.ended_on_month_ms);
  detail::set_when_present(update, "metric_table_versions", change.metric_table_versions);
  detail::set_when_present(update, "metric_rows", change.metric_rows);
  detail::set_when_present(update, "metric_data_bytes", change.metric_data_bytes);
  return update;
}

} // namespace qx::queries
