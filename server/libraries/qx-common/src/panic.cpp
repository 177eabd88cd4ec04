/*
 * Ends the process on an unrecoverable error: the message and source location go to the installed
 * hook, then the process aborts even if the hook returns. The hook is one process-wide value
 * behind a mutex, at first a report to standard error, and replacing it returns the previous one.
 * Once the terminate handler is set, uncaught exceptions take the same path.
 */
#include "qx/common/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace qx::common {

namespace {
void default_report(const PanicInfo& info) {
  fmt::print(stderr, "panic at {}:{}:{}:\n{}\n", info.location.file_name(), info.location.line(),
             info.location.column(), info.message);
  std::fflush(stderr);
}

std::mutex hook_mutex;
PanicHook& installed_hook() {
  static PanicHook hook = default_report;
  return hook;
}
} // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  PanicHook previous = std::move(installed_hook());
  installed_hook() = std::move(hook);
  return previous;
}

void report_terminate_as_panic() {
  std::set_terminate([] {
    std::string message = "terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = fmt::format("terminate called after an uncaught exception: {}", e.what());
      } catch (...) {
        message = "terminate called after an uncaught exception of an unknown type";
      }
    }
    panic(message);
  });
}

void panic(std::string_view message, std::source_location where) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex);
    // Copied so that the hook runs without the mutex and can itself call set_panic_hook.
    hook = installed_hook();
  }
  if (hook)
    hook(PanicInfo{message, where});
  std::abort();
}

} // namespace qx::common
