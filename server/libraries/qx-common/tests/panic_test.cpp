// A failure that ends the process is reported through the panic hook before it ends it.
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "qx/common/panic.hpp"

namespace panic_test {

void report_to_stderr() {
  qx::common::set_panic_hook([](const qx::common::PanicInfo& info) {
    std::fprintf(stderr, "hook: %.*s\n", static_cast<int>(info.message.size()), info.message.data());
    std::fflush(stderr);
  });
  qx::common::report_terminate_as_panic();
}

TEST(PanicDeathTest, AnExceptionNothingCaughtIsReportedThroughTheHook) {
  EXPECT_DEATH(
      {
        report_to_stderr();
        std::thread([] { throw std::runtime_error("no memory for the value"); }).join();
      },
      "hook: terminate called after an uncaught exception: no memory for the value");
  EXPECT_DEATH(
      {
        report_to_stderr();
        std::terminate();
      },
      "hook: terminate called without an active exception");
}

} // namespace panic_test
