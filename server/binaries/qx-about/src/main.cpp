// qx_about: prints the build information that `qx-server about` exports into the environment.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/common/about.hpp"

namespace {

// The prefix does two jobs: it selects the variables of the group and is cut from their names to
// form the labels.
struct Group {
  std::string_view prefix; // of the variable names in this group
  std::string_view title;
};

// Every build variable is named QXB_<GROUP>_<FIELD>; the repositories each form a group.
constexpr Group groups[] = {
    {"QXB_BUILD_", "Build"},         {"QXB_SERVER_", "Repository: server"}, {"QXB_SDK_", "Repository: sdk"},
    {"QXB_UI_", "Repository: ui"},   {"QXB_WORKER_", "Repository: worker"}, {"QXB_AGENT_", "Repository: agent"},
    {"QXB_OPS_", "Repository: ops"}, {"QXB_TOOLCHAIN_", "Toolchain"},       {"QXB_SETTINGS_", "Build settings"},
    {"QXB_TOOLS_", "Other tools"},   {"QXB_MACHINE_", "Build machine"},
};

// Turns a field such as `GIT_COMMIT` into "git commit". The cast to `unsigned char` matters
// because `std::tolower` is undefined for negative values.
std::string label(std::string_view field) {
  std::string out(field);
  for (char& c : out)
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The temporary string supplies the terminating NUL that `getenv` needs and a view may lack. The
// returned pointer belongs to the environment, and is null when the variable is unset.
const char* env(std::string_view name) { return std::getenv(std::string(name).c_str()); }

} // namespace

int main() {
  const char* version = env("QX_VERSION");
  // This one variable stands for the whole export: without it nothing goes to standard output and
  // the exit status is 2. Other unset variables are only shown as missing.
  if (version == nullptr) {
    std::fputs("qx_about: no build information in the environment; run `qx-server about`\n", stderr);
    return 2;
  }
  const char* kind = env("QXB_BUILD_KIND");
  fmt::print("Quorilex API server {} ({})\n", version, kind != nullptr ? kind : "-");
  for (const Group& group : groups) {
    // The title waits for the first matching variable, so a group with none prints nothing.
    // `QXB_BUILD_KIND` is skipped because the headline already shows it.
    bool first = true;
    for (const auto& variable : qx::common::build_info) {
      if (!variable.name.starts_with(group.prefix) || variable.name == "QXB_BUILD_KIND")
        continue;
      if (first)
        fmt::print("\n{}\n", group.title);
      first = false;
      const char* value = env(variable.name);
      fmt::print("  {:<20} {}\n", label(variable.name.substr(group.prefix.size())),
                 value != nullptr ? value : "(missing)");
    }
  }
  return 0;
}
