#pragma once
// Build information: fixed when the program is built, shown by the companion program qx_about.

#include <array>
#include <string_view>

namespace qx::common {

struct BuildInfoVariable {
  std::string_view name;
  std::string_view value;
};

// The 119 variables, in the order they are exported: product, build, six source repositories,
// toolchain, build settings, other tools, build machine.
extern const std::array<BuildInfoVariable, 119> build_info;

// Exports the build information into this process's environment and runs `qx_about`, found on PATH,
// which inherits it. Returns when qx_about succeeded; otherwise ends the process: status 1 when
// qx_about failed, a panic when it could not be started.
void print_about();

} // namespace qx::common
