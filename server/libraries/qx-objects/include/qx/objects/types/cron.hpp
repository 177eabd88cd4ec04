#pragma once
// Five-field cron expressions: minute, hour, day of month, month, day of week. Each field is a
// comma-separated list of items; an item is "*", a value or a range "a-b", optionally followed by a
// step "/n" ("a/n" runs from a to the field's end). Months may be named JAN..DEC and weekdays
// SUN..SAT (any letter case); weekday 7 is Sunday, as 0 is.

#include <bitset>
#include <expected>
#include <string>
#include <string_view>

namespace qx::objects {

struct CronParseError {
  std::string message;
};

class CronExpression {
public:
  static std::expected<CronExpression, CronParseError> parse(std::string_view text);

  // The five fields in upper case, separated by one blank.
  const std::string& text() const { return text_; }

  // Two expressions are equal when they describe the same schedule, however written.
  friend bool operator==(const CronExpression& a, const CronExpression& b) {
    return a.minutes_ == b.minutes_ && a.hours_ == b.hours_ && a.days_of_month_ == b.days_of_month_ &&
           a.months_ == b.months_ && a.days_of_week_ == b.days_of_week_ &&
           a.day_of_month_restricted_ == b.day_of_month_restricted_ &&
           a.day_of_week_restricted_ == b.day_of_week_restricted_;
  }

private:
  CronExpression() = default;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_; // bit d is day d (1 to 31)
  std::bitset<13> months_;        // bit m is month m (1 to 12)
  std::bitset<7> days_of_week_;   // bit 0 is Sunday
  // A day field written with a leading "*" does not restrict the day; when both day fields
  // restrict, a day matches if either of them matches.
  bool day_of_month_restricted_ = false;
  bool day_of_week_restricted_ = false;
  std::string text_;
};

} // namespace qx::objects
