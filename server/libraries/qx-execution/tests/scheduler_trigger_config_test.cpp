// The stored configuration of trigger workers: the schedule a cron worker's cluster form reads, and the
// JSON text that workers of the local supervisor receive.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/execution/scheduler/triggers.hpp"

namespace scheduler_trigger_config_test {

using qx::execution::scheduler::read_cron_trigger_config;
using qx::execution::scheduler::worker_config_json;

std::optional<std::int64_t> millis(const std::optional<qx::objects::UtcDateTime>& t) {
  if (!t)
    return std::nullopt;
  return qx::objects::epoch_millis(*t);
}

TEST(CronTriggerConfig, ReadsAnObjectOrAnArrayOfStartEndAndMask) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string mask;
  };
  const std::vector<Case> cases{
      {R"({"mask": "*/5 * * * *"})", std::nullopt, std::nullopt, "*/5 * * * *"},
      {R"(["2024-01-02 03:04:05+00:00", null, "0 * * * *"])", 1704164645000, std::nullopt, "0 * * * *"},
      {R"({"start": "2024-01-02t05:04:05+02:00", "end": null, "mask": "0 0 * * *", "zone": {"x": 1}})", 1704164645000,
       std::nullopt, "0 0 * * *"},
      {R"( {"end": "2024-01-02T03:04:05Z", "mask": "0 0 * * *"} )", std::nullopt, 1704164645000, "0 0 * * *"},
  };
  for (const Case& c : cases) {
    auto config = read_cron_trigger_config(c.text);
    ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error();
    EXPECT_EQ(millis(config->start), c.start) << c.text;
    EXPECT_EQ(millis(config->end), c.end) << c.text;
    EXPECT_EQ(config->mask.view(), c.mask) << c.text;
  }
}

TEST(CronTriggerConfig, RefusesWhatIsNotOneScheduleWithItsReason) {
  struct Case {
    std::string text;
    std::string starts_with;
  };
  const std::vector<Case> cases{
      {R"({"mask": "0 * * * *", "mask": "1 * * * *"})", "duplicate field `mask`"},
      {R"({"start": null})", "missing field `mask`"},
      {R"({"mask": "@daily"})", "mask: Invalid cron expression: '@' aliases not supported"},
      {R"([null, "0 * * * *"])", "invalid length 2, expected struct CronTriggerConfig with 3 elements"},
      {R"("0 * * * *")", "invalid type: string \"0 * * * *\", expected struct CronTriggerConfig"},
      {R"({"mask": "0 * * * *"} x)", ""},
      {R"({"mask": "0 * * * *", "start": 1704164645000})", "start: invalid type"},
      {R"({"mask": "0 * * * *", "start": "1704164645000"})", "start: "},
      {R"({"mask": "0 * * * *", "end": "yesterday"})", "end: "},
  };
  for (const Case& c : cases) {
    auto config = read_cron_trigger_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_TRUE(config.error().starts_with(c.starts_with)) << c.text << ": " << config.error();
  }
}

TEST(WorkerConfigJson, IsNullOrTheTextAsOneJsonStringLiteral) {
  EXPECT_EQ(worker_config_json(std::nullopt), "null");
  auto config = qx::objects::WorkerConfig::try_from("{\"note\":\n \"say \\\"hi\\\"\"}");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(worker_config_json(*config), R"("{\"note\":\n \"say \\\"hi\\\"\"}")");
}

} // namespace scheduler_trigger_config_test
