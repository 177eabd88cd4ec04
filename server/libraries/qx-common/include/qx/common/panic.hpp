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

} // namespace qx::common
