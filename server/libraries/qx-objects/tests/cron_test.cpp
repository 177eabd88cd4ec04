#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/objects/types/cron.hpp"

#include <gtest/gtest.h>

namespace cron_test {

using qx::objects::CronExpression;

template <std::size_t N> std::vector<unsigned> set_bits(const std::bitset<N>& bits) {
  std::vector<unsigned> out;
  for (unsigned i = 0; i < N; ++i)
    if (bits[i])
      out.push_back(i);
  return out;
}

std::vector<unsigned> seq(unsigned first, unsigned last, unsigned step = 1) {
  std::vector<unsigned> out;
  for (unsigned v = first; v <= last; v += step)
    out.push_back(v);
  return out;
}

TEST(CronExpression, EveryMinuteSetsEveryField) {
  auto cron = CronExpression::parse("* * * * *");
  ASSERT_TRUE(cron) << cron.error().message;
  EXPECT_EQ(set_bits(cron->minutes()), seq(0, 59));
  EXPECT_EQ(set_bits(cron->hours()), seq(0, 23));
  EXPECT_EQ(set_bits(cron->days_of_month()), seq(1, 31));
  EXPECT_EQ(set_bits(cron->months()), seq(1, 12));
  EXPECT_EQ(set_bits(cron->days_of_week()), seq(0, 6));
  EXPECT_FALSE(cron->day_of_month_restricted());
  EXPECT_FALSE(cron->day_of_week_restricted());
  EXPECT_EQ(cron->text(), "* * * * *");
}

struct FieldCase {
  std::string_view text;
  int field; // 0 minute .. 4 day of week
  std::vector<unsigned> values;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CronFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(CronFieldTest, ReadsTheField) {
  const auto& c = GetParam();
  auto cron = CronExpression::parse(c.text);
  ASSERT_TRUE(cron) << c.text << ": " << cron.error().message;
  std::vector<unsigned> got;
  switch (c.field) {
  case 0: got = set_bits(cron->minutes()); break;
  case 1: got = set_bits(cron->hours()); break;
  case 2: got = set_bits(cron->days_of_month()); break;
  case 3: got = set_bits(cron->months()); break;
  default: got = set_bits(cron->days_of_week()); break;
  }
  EXPECT_EQ(got, c.values) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CronFieldTest,
    testing::Values(FieldCase{"0 0 * * *", 0, {0}}, FieldCase{"5,10,59 * * * *", 0, {5, 10, 59}},
                    FieldCase{"10-15 * * * *", 0, {10, 11, 12, 13, 14, 15}},
                    FieldCase{"*/15 * * * *", 0, {0, 15, 30, 45}}, FieldCase{"10-30/10 * * * *", 0, {10, 20, 30}},
                    FieldCase{"50/4 * * * *", 0, {50, 54, 58}}, FieldCase{"*/60 * * * *", 0, {0}},
                    FieldCase{"0 9-17/4,23 * * *", 1, {9, 13, 17, 23}}, FieldCase{"0 0 1,15,31 * *", 2, {1, 15, 31}},
                    FieldCase{"0 0 */10 * *", 2, {1, 11, 21, 31}}, FieldCase{"0 0 * JAN,jul,Dec *", 3, {1, 7, 12}},
                    FieldCase{"0 0 * mar-May *", 3, {3, 4, 5}}, FieldCase{"0 0 * FEB/3 *", 3, {2, 5, 8, 11}},
                    FieldCase{"0 0 * * MON-FRI", 4, {1, 2, 3, 4, 5}}, FieldCase{"0 0 * * sun,SAT", 4, {0, 6}},
                    FieldCase{"0 0 * * 7", 4, {0}}, FieldCase{"0 0 * * 5-7", 4, {0, 5, 6}},
                    FieldCase{"0 0 * * */2", 4, {0, 2, 4, 6}}, FieldCase{"0 0 * * 1,1,1", 4, {1}}));

TEST(CronExpression, DayFieldsStartingWithStarDoNotRestrict) {
  auto stepped = CronExpression::parse("0 0 */2 * MON");
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(stepped->day_of_month_restricted());
  EXPECT_TRUE(stepped->day_of_week_restricted());
  auto listed = CronExpression::parse("0 0 1-31 * *");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->day_of_month_restricted());
}

TEST(CronExpression, PrintsUpperCaseFieldsSeparatedByOneBlank) {
  auto cron = CronExpression::parse("\t 0   0 * jan-mar\nmon-fri  ");
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->text(), "0 0 * JAN-MAR MON-FRI");
  auto again = CronExpression::parse(cron->text());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cron);
}

TEST(CronExpression, EqualityComparesSchedulesNotTexts) {
  EXPECT_EQ(*CronExpression::parse("0 0 * * 0"), *CronExpression::parse("0 0 * * SUN"));
  EXPECT_EQ(*CronExpression::parse("0-59/30 * * * *"), *CronExpression::parse("0,30 * * * *"));
  EXPECT_FALSE(*CronExpression::parse("0 0 * * *") == *CronExpression::parse("0 0 1-31 * *"));
}

struct InvalidCase {
  std::string_view text;
  std::string_view message;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CronInvalidTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(CronInvalidTest, FailsWithItsMessage) {
  const auto& c = GetParam();
  auto cron = CronExpression::parse(c.text);
  ASSERT_FALSE(cron) << c.text;
  EXPECT_EQ(cron.error().message, c.message) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CronInvalidTest,
    testing::Values(
        InvalidCase{"", "expected 5 fields (minute, hour, day of month, month, day of week), found 0"},
        InvalidCase{"  \t ", "expected 5 fields (minute, hour, day of month, month, day of week), found 0"},
        InvalidCase{"0 0 * *", "expected 5 fields (minute, hour, day of month, month, day of week), found 4"},
        InvalidCase{"0 0 0 * * *", "expected 5 fields (minute, hour, day of month, month, day of week), found 6; "
                                   "a seconds field is not allowed"},
        InvalidCase{"0 0 0 * * * 2024", "expected 5 fields (minute, hour, day of month, month, day of week), found 7"},
        InvalidCase{"60 * * * *", "invalid minute field '60': value 60 is out of range 0-59"},
        InvalidCase{"* 24 * * *", "invalid hour field '24': value 24 is out of range 0-23"},
        InvalidCase{"* * 0 * *", "invalid day of month field '0': value 0 is out of range 1-31"},
        InvalidCase{"* * 32 * *", "invalid day of month field '32': value 32 is out of range 1-31"},
        InvalidCase{"* * * 13 * ", "invalid month field '13': value 13 is out of range 1-12"},
        InvalidCase{"* * * * 8", "invalid day of week field '8': value 8 is out of range 0-7"},
        InvalidCase{"99999999999999999999 * * * *",
                    "invalid minute field '99999999999999999999': value 99999999999999999999 is out of range"},
        InvalidCase{"a * * * *", "invalid minute field 'a': 'a' is not a number"},
        InvalidCase{"-1 * * * *", "invalid minute field '-1': missing value"},
        InvalidCase{"1- * * * *", "invalid minute field '1-': missing value"},
        InvalidCase{"1,,2 * * * *", "invalid minute field '1,,2': empty list element"},
        InvalidCase{"1, * * * *", "invalid minute field '1,': empty list element"},
        InvalidCase{"30-10 * * * *", "invalid minute field '30-10': range start 30 is greater than range end 10"},
        InvalidCase{"1-2-3 * * * *", "invalid minute field '1-2-3': '2-3' is not a number"},
        InvalidCase{"*/0 * * * *", "invalid minute field '*/0': step 0 is out of range 1-60"},
        InvalidCase{"*/61 * * * *", "invalid minute field '*/61': step 61 is out of range 1-60"},
        InvalidCase{"*/ * * * *", "invalid minute field '*/': missing step"},
        InvalidCase{"*/x * * * *", "invalid minute field '*/x': step 'x' is not a number"},
        InvalidCase{"*/2/3 * * * *", "invalid minute field '*/2/3': step '2/3' is not a number"},
        InvalidCase{"** * * * *", "invalid minute field '**': '**' is not a number"},
        InvalidCase{"* * * JANUARY *", "invalid month field 'JANUARY': 'JANUARY' is neither a number nor a month name"},
        InvalidCase{"* * * MON *", "invalid month field 'MON': 'MON' is neither a number nor a month name"},
        InvalidCase{"* * * * JAN", "invalid day of week field 'JAN': 'JAN' is neither a number nor a day name"},
        InvalidCase{"* * * * FRI-MON", "invalid day of week field 'FRI-MON': range start FRI is greater than range "
                                       "end MON"},
        InvalidCase{"* * L * *", "invalid day of month field 'L': 'L' is not a number"},
        InvalidCase{"* * ? * *", "invalid day of month field '?': '?' is not a number"},
        InvalidCase{"* * * * 5#3", "invalid day of week field '5#3': '5#3' is not a number"},
        InvalidCase{"MON * * * *", "invalid minute field 'MON': 'MON' is not a number"}));

} // namespace cron_test

namespace cron_test {

using qx::objects::parse_cron_mask;

TEST(CronMask, RefusesAliasesBeforeParsing) {
  for (std::string_view text : {"@daily", "@reboot", "0 0 * * *@", "@"}) {
    auto r = parse_cron_mask(std::string(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Invalid cron expression: '@' aliases not supported");
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InputError);
    EXPECT_TRUE(r.error().code().starts_with("qx_objects::types::basic::cron_mask::")) << r.error().code();
  }
}

TEST(CronMask, GivesThePrintedForm) {
  EXPECT_EQ(parse_cron_mask("0 0 * * *").value(), "0 0 * * *");
  EXPECT_EQ(parse_cron_mask("  */5 9-17 * jan,feb mon-fri \n").value(), "*/5 9-17 * JAN,FEB MON-FRI");
}

TEST(CronMask, ReportsTheParsersMessage) {
  auto six = parse_cron_mask("0 0 0 * * *");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message(), "Invalid cron expression: expected 5 fields (minute, hour, day of month, month, "
                                   "day of week), found 6; a seconds field is not allowed");
  EXPECT_EQ(six.error().api_error(), qx::ApiError::InputError);
  auto month = parse_cron_mask("0 0 * janu *");
  ASSERT_FALSE(month);
  EXPECT_EQ(month.error().message(),
            "Invalid cron expression: invalid month field 'JANU': 'JANU' is neither a number nor a month name");
}

} // namespace cron_test
