#pragma once
// The stored configuration of a cron trigger worker: a JSON text with "mask", a five-field cron
// expression, and optional "start" and "end", RFC 3339 date-times. The text is stored as it was
// registered; these readers only judge it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qx/objects/clock.hpp"
#include "qx/objects/types/basic/cron_mask.hpp"

namespace qx::records {

struct CronTriggerConfig {
  std::optional<objects::UtcDateTime> start;
  std::optional<objects::UtcDateTime> end;
  objects::CronMask mask;
};

// The scheduler's reading of a stored text: an object with "mask" and optional "start" and "end"
// (other keys skipped), or an array of the three. The failure is the reader's text.
std::expected<CronTriggerConfig, std::string> read_cron_trigger_config(std::string_view text);

// Why a configuration is refused when it is registered: the member at fault ("mask", "start" or
// "end"; empty when the text as a whole is wrong) and what is wrong with it, as the rest of a
// sentence about it ("is required", "is not valid: ...").
struct CronTriggerConfigProblem {
  std::string member;
  std::string reason;
};

// What registration accepts, and the local trigger worker with it: one JSON object whose "mask" is
// a five-field cron expression and whose "start" and "end", when given, are null or date-times with
// an offset; other keys are left alone.
std::expected<CronTriggerConfig, CronTriggerConfigProblem> check_cron_trigger_config(std::string_view text);

} // namespace qx::records
