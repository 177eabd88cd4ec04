#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/objects/types/cron.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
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

} // namespace cron_test

namespace cron_test {

using qx::objects::parse_cron_mask;

// The table of masks the local worker's tests read too (tests/support/cron_masks.json): both rules read the
// same masks the same way and refuse the same ones with the same words.
boost::json::value shared_cases() {
  const char* root = std::getenv("QX_SOURCE_DIR");
  if (!root)
    return {};
  std::ifstream in(std::filesystem::path(root) / "tests" / "support" / "cron_masks.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code error;
  boost::json::value cases = boost::json::parse(text.str(), error);
  return error ? boost::json::value() : cases;
}

TEST(CronMask, ReadsAndRefusesTheSharedMasksAsTheWorkerDoes) {
  const boost::json::value cases = shared_cases();
  ASSERT_TRUE(cases.is_object()) << "tests/support/cron_masks.json under QX_SOURCE_DIR";
  for (const auto& c : cases.at("accepted").as_array()) {
    const std::string text(c.at("mask").as_string());
    auto mask = parse_cron_mask(text);
    ASSERT_TRUE(mask) << text << ": " << mask.error().message();
    auto cron = CronExpression::parse(*mask);
    ASSERT_TRUE(cron) << text;
    std::vector<unsigned> got;
    switch (c.at("field").as_int64()) {
    case 0: got = set_bits(cron->minutes()); break;
    case 1: got = set_bits(cron->hours()); break;
    case 2: got = set_bits(cron->days_of_month()); break;
    case 3: got = set_bits(cron->months()); break;
    default: got = set_bits(cron->days_of_week()); break;
    }
    std::vector<unsigned> wanted;
    for (const auto& v : c.at("values").as_array())
      wanted.push_back(static_cast<unsigned>(v.as_int64()));
    EXPECT_EQ(got, wanted) << text;
  }
  for (const auto& c : cases.at("refused").as_array()) {
    const std::string text(c.at("mask").as_string());
    auto mask = parse_cron_mask(text);
    ASSERT_FALSE(mask) << text;
    EXPECT_EQ(mask.error().message(), "Invalid cron expression: " + std::string(c.at("message").as_string())) << text;
  }
}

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
