// Cron masks of cron triggers: the expression, and its written form read back to the same schedule.

#include <cstdlib>

#include "fuzz_support.hpp"
#include "qx/objects/types/basic/cron_mask.hpp"
#include "qx/objects/types/cron.hpp"

namespace objects = qx::objects;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qx::fuzz::text(data, size);
  auto expression = objects::CronExpression::parse(text);
  if (expression) {
    auto again = objects::CronExpression::parse(expression->text());
    if (!again || !(*again == *expression))
      std::abort();
  }
  (void)objects::CronMask::try_from(text);
  return 0;
}
