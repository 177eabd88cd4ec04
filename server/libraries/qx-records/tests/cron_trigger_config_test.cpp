// The stored schedule of a cron trigger worker: what the scheduler reads for the cluster's cron
// workload, and what registration accepts, each failure naming the member at fault.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/records/cron_trigger_config.hpp"

namespace cron_trigger_config_test {

using qx::records::check_cron_trigger_config;
using qx::records::read_cron_trigger_config;

// An absent date stays absent instead of turning into 0, so a case can tell an open bound of the
// schedule from one at the epoch and still compare with plain integers.
std::optional<std::int64_t> millis(const std::optional<qx::objects::UtcDateTime>& t) {
  if (!t)
    return std::nullopt;
  return qx::objects::epoch_millis(*t);
}

// The stored text may be an object or an array read by position as start, end, mask. In the
// object, start and end may be left out or null with the same result, and a member the record
// lacks, such as zone, is passed over with its nested value.
TEST(CronTriggerConfig, ReadsAnObjectOrAnArrayOfStartEndAndMask) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string mask;
  };
  // 1704164645000 is 2024-01-02 03:04:05 UTC in milliseconds. The third case writes that instant
  // as 05:04:05+02:00, so the two hours of offset must be taken off to reach it. A space, t or T
  // may part date and time.
  const std::vector<Case> cases{
      {R"({"mask": "*/5 * * * *"})", std::nullopt, std::nullopt, "*/5 * * * *"},
      {R"(["2024-01-02 03:04:05+00:00", null, "0 * * * *"])", 1704164645000, std::nullopt, "0 * * * *"},
      {R"({"start": "2024-01-02t05:04:05+02:00", "end": null, "mask": "0 0 * * *", "zone": {"x": 1}})", 1704164645000,
       std::nullopt, "0 0 * * *"},
      {R"( {"end": "2024-01-02T03:04:05Z", "mask": "0 0 * * *"} )", std::nullopt, 1704164645000, "0 0 * * *"},
  };
  for (const Case& c : cases) {
    auto config = read_cron_trigger_config(c.text);
    // The text after << is evaluated when the assertion fails, so error() is not called on a
    // config that holds a value. ASSERT also returns from the test, which keeps the lines below
    // from reading an absent config.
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
  // An array must have its three elements even where they would be null: two give "invalid length
  // 2", while an object may leave start and end out. Milliseconds are refused as a date both as a
  // number and as a string of digits.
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

// Registration is stricter than the stored form: the array that read_cron_trigger_config takes is
// refused here, as the refusal cases below show. An unknown member such as note still passes.
TEST(CronTriggerConfigCheck, RegistrationTakesOneObjectWithAFiveFieldMask) {
  struct Case {
    std::string text;
    std::string mask; // the printed form
    std::optional<std::int64_t> start;
  };
  // The mask comes back normalised, not as typed: " 0 9 * * mon-fri " loses its outer blanks and
  // its day names turn to capitals, giving "0 9 * * MON-FRI".
  const std::vector<Case> cases{
      {R"({"mask": "*/5 * * * *"})", "*/5 * * * *", std::nullopt},
      {R"({"mask": " 0 9 * * mon-fri ", "start": "2024-01-02T03:04:05Z", "end": null, "note": 1})", "0 9 * * MON-FRI",
       1704164645000},
  };
  for (const Case& c : cases) {
    auto config = check_cron_trigger_config(c.text);
    ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error().reason;
    EXPECT_EQ(config->mask.view(), c.mask) << c.text;
    EXPECT_EQ(millis(config->start), c.start) << c.text;
  }
}

TEST(CronTriggerConfigCheck, RefusalsNameTheMemberAndWhatIsWrong) {
  struct Case {
    std::string text;
    std::string member;
    std::string reason; // its beginning
  };
  // A missing mask is blamed on mask even when start is the one member given. The mask must have
  // five fields, so "every minute" fails as two and "0 * * * * *" as six, and a value out of range
  // is refused with its field, as 61 is for the minute.
  const std::vector<Case> cases{
      {"every minute", "", "is not JSON: "},
      {R"("* * * * *")", "", "is string \"* * * * *\", not a JSON object"},
      {R"([null, null, "* * * * *"])", "", "is sequence, not a JSON object"},
      {R"({"mask": "* * * * *"} {})", "", "is not JSON: "},
      {R"({"start": null})", "mask", "is required: a five-field cron expression such as \"*/5 * * * *\""},
      {R"({"mask": "* * * * *", "mask": "0 * * * *"})", "mask", "is given twice"},
      {R"({"end": null, "end": null, "mask": "* * * * *"})", "end", "is given twice"},
      {R"({"mask": "every minute"})", "mask",
       "is not valid: Invalid cron expression: expected 5 fields (minute, hour, day of month, month, day of week), "
       "found 2"},
      {R"({"mask": "0 * * * * *"})", "mask", "is not valid: Invalid cron expression: expected 5 fields"},
      {R"({"mask": "@hourly"})", "mask", "is not valid: Invalid cron expression: '@' aliases not supported"},
      {R"({"mask": "61 * * * *"})", "mask", "is not valid: Invalid cron expression: invalid minute field '61'"},
      {R"({"mask": 5})", "mask", "is not valid: invalid type: integer `5`, expected a string"},
      {R"({"mask": "* * * * *", "start": "tomorrow"})", "start", "is not valid: "},
      {R"({"mask": "* * * * *", "end": "1704164645000"})", "end", "is not valid: "},
      {R"({"mask": "* * * * *", "end": 1704164645000})", "end", "is not valid: invalid type: integer"},
  };
  for (const Case& c : cases) {
    auto config = check_cron_trigger_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().member, c.member) << c.text;
    // Only the beginning is compared, so the parser's own wording after "is not valid: " can
    // change without breaking these cases.
    EXPECT_TRUE(config.error().reason.starts_with(c.reason)) << c.text << ": " << config.error().reason;
    EXPECT_FALSE(config.error().reason.empty()) << c.text;
  }
}

} // namespace cron_trigger_config_test
