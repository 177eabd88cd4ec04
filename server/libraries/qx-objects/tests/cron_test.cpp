#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/objects/types/cron.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace cron_test {

using qx::objects::CronExpression;

bool same_schedule(std::string_view a, std::string_view b) {
  auto x = CronExpression::parse(a);
  auto y = CronExpression::parse(b);
  return x && y && *x == *y;
}

TEST(CronExpression, StarIsTheWholeRangeOfEachField) {
  auto cron = CronExpression::parse("* * * * *");
  ASSERT_TRUE(cron) << cron.error().message;
  EXPECT_EQ(cron->text(), "* * * * *");
  EXPECT_TRUE(same_schedule("* * * * *", "0-59 0-23 * 1-12 *"));
  EXPECT_FALSE(same_schedule("* * * * *", "0-58 0-23 * 1-12 *"));
  EXPECT_FALSE(same_schedule("* * * * *", "0-59 1-23 * 1-12 *"));
  EXPECT_FALSE(same_schedule("* * * * *", "0-59 0-23 * 2-12 *"));
}

TEST(CronExpression, DayFieldsStartingWithStarDoNotRestrict) {
  // The same days, written with and without a leading star, are different schedules.
  EXPECT_FALSE(same_schedule("0 0 */2 * MON", "0 0 1-31/2 * MON"));
  EXPECT_FALSE(same_schedule("0 0 * * *", "0 0 1-31 * *"));
  EXPECT_FALSE(same_schedule("0 0 * * *", "0 0 * * 0-6"));
  EXPECT_TRUE(same_schedule("0 0 */1 * *", "0 0 * * *"));
  EXPECT_TRUE(same_schedule("0 0 * * */1", "0 0 * * *"));
  EXPECT_TRUE(same_schedule("0 0 1-31/2 * MON", "0 0 1-31/2 * 1"));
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
    // The field read as the listed values, each written as a range of its own: the mask's spelling
    // (a star, a list, a step, a name, a Sunday of 7) and the plain one give the same schedule. A
    // leading star reads as the field's whole range; in a day field it also leaves the day free,
    // so there the star is compared written as that range.
    const auto field = static_cast<std::size_t>(c.at("field").as_int64());
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < mask->size();) {
      const std::size_t blank = std::min(mask->find(' ', start), mask->size());
      parts.emplace_back(mask->substr(start, blank - start));
      start = blank + 1;
    }
    ASSERT_EQ(parts.size(), 5u) << *mask;
    constexpr std::string_view whole[] = {"0-59", "0-23", "1-31", "1-12", "0-6"};
    std::vector<std::string> plain = parts;
    std::string listed;
    for (const auto& v : c.at("values").as_array())
      listed += fmt::format("{}{}-{}", listed.empty() ? "" : ",", v.as_int64(), v.as_int64());
    plain[field] = listed;
    std::vector<std::string> spelled = parts;
    if (spelled[field].starts_with('*') && (field == 2 || field == 4))
      spelled[field] = std::string(whole[field]) + spelled[field].substr(1);
    EXPECT_TRUE(same_schedule(fmt::format("{}", fmt::join(spelled, " ")), fmt::format("{}", fmt::join(plain, " "))))
        << text << " against " << fmt::format("{}", fmt::join(plain, " "));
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
