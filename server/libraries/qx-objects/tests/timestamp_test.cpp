/*
 * Checks that typed timestamps are written as milliseconds since 1970, read from such numbers or
 * from a dated text with an offset, refused with their own error and ordered by time.
 */
#include "qx/objects/types/basic/timestamp.hpp"

#include <gtest/gtest.h>

namespace timestamp_test {

using namespace std::chrono;
using qx::objects::AtTime;
using qx::objects::TimestampError;
using qx::objects::TriggeredOn;

TEST(TypedTimestamp, TextIsEpochMillisAndReadsBack) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  // 01:30 at +02:00 is 23:30 UTC the day before, which gives 1711927800000. The plus sign of +5 is
  // accepted but not written back.
  for (auto [input, text] : {Case{"0", "0"}, Case{"-1", "-1"}, Case{"+5", "5"}, Case{"1711927800000", "1711927800000"},
                             Case{"2024-04-01T01:30:00+02:00", "1711927800000"}}) {
    auto t = AtTime::parse(input);
    ASSERT_TRUE(t) << input;
    EXPECT_EQ(t->to_text(), text);
    EXPECT_EQ(fmt::format("{}", *t), text);
    EXPECT_EQ(AtTime::parse(t->to_text()), t);
  }
}

TEST(TypedTimestamp, FailuresAreTimestampErrors) {
  auto text = TriggeredOn::parse("yesterday");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), TimestampError::invalid_timestamp("yesterday"));

  // The number fits its integer type, yet lies beyond the accepted time range.
  auto beyond = AtTime::from_millis(INT64_MAX);
  ASSERT_FALSE(beyond);
  qx::QxError e = beyond.error();
  EXPECT_EQ(e.domain(), "TimestampError");
  EXPECT_EQ(e.code(), "TimestampError::0000");
  EXPECT_EQ(e.api_error(), qx::ApiError::InputError);
  EXPECT_EQ(e.message(), "Invalid timestamp: 9223372036854775807");

  auto ok = AtTime::from_millis(-86'400'000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value(), qx::objects::UtcDateTime(sys_days(1969y / December / 31)));
}

TEST(TypedTimestamp, OrdersByTime) {
  // The comparison is strict, so two calls in a row must give different, growing times.
  AtTime earlier(qx::objects::unique_utc_now());
  AtTime later(qx::objects::unique_utc_now());
  EXPECT_LT(earlier, later);
  static_assert(!std::is_convertible_v<AtTime, TriggeredOn>);
}

} // namespace timestamp_test
