#include "recovery_steps.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/clock.hpp"

namespace qx::execution::recovery {

objects::AtTime recovery_at_time() {
  // The scheduler's own at-time step, under its name and module.
  static spdlog::logger& log = common::log_target("qx_services::scheduler::layers::request::at_time");
  return common::step_span_now("scheduler.dispatch_at_time", "", log,
                               [] { return objects::AtTime(objects::unique_utc_now()); });
}

objects::AtTime time_before(const objects::AtTime& at, std::chrono::seconds duration) {
  const objects::UtcDateTime earliest{std::chrono::milliseconds(objects::min_utc_millis)};
  // Beyond the whole representable range either way; keeps the microsecond count within 64 bits.
  constexpr std::int64_t widest = 2'100'000'000'000LL;
  const std::chrono::seconds clamped(std::clamp<std::int64_t>(duration.count(), -widest, widest));
  const std::chrono::microseconds span = clamped;
  if (span >= at.value() - earliest)
    return objects::AtTime(earliest);
  return objects::AtTime(at.value() - span);
}

} // namespace qx::execution::recovery
