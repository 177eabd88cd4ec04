#pragma once
// A panic ends the whole process at once, after the installed hook has reported it.

#include <functional>
#include <source_location>
#include <string_view>

namespace qx::common {

struct PanicInfo {
  std::string_view message;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the panic hook and returns the previous one. The initial hook writes the report to
// standard error.
PanicHook set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// From now on a failure that ends the process without a panic (an exception that nothing caught,
// memory that could not be had for one) goes through the panic hook first, and so is reported.
void report_terminate_as_panic();

} // namespace qx::common
