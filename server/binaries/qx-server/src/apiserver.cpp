/*
 * Rebuilds PATH, answers the "about" argument, sets up logging and fatal-error reporting, then
 * hands the command line to the launcher along with the server's start function. The order
 * matters: the environment is changed first, while no other thread can be reading it, and the
 * fatal-error hook follows the logging set-up because it writes through the logger. The path
 * merging works on plain text and leaves the environment to its caller.
 */
#include "apiserver.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/common/about.hpp"
#include "qx/common/command_line.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"
#include "qx/kubernetes/resolver.hpp"
#include "qx/process/launcher.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {
// Entries of a ":"-separated folder list, without empty ones.
void append_entries(std::vector<std::string_view>& out, std::string_view list) {
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    if (!entry.empty())
      out.push_back(entry);
    // The last entry has no colon after it and ends the loop with an empty list. For "a::b:" the
    // loop appends a and b.
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }
}

std::string_view env_or_empty(const char* name) {
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void rebuild_search_path() {
  std::string path =
      rebuilt_search_path(env_or_empty("QX_BEFORE_PATH"), env_or_empty("PATH"), env_or_empty("QX_AFTER_PATH"));
  // Empty means nothing to add, so PATH must not be overwritten with it.
  if (path.empty())
    return;
  if (::setenv("PATH", path.c_str(), 1) != 0)
    common::panic(fmt::format("failed to set PATH to {:?}: {}", path, std::strerror(errno)));
}

// The fatal-error report as a log event.
void log_panic(const common::PanicInfo& info) {
  // Any value but "0" turns the backtrace on, even an empty one. The {:?} format escapes line
  // breaks, which keeps the event on one line.
  const char* backtrace = std::getenv("QX_BACKTRACE");
  std::string last_field =
      backtrace != nullptr && std::string_view(backtrace) != "0"
          ? fmt::format("panic.backtrace={:?}", Backtrace::capture().to_string())
          : std::string("panic.note=\"run with `QX_BACKTRACE=1` environment variable to display a backtrace\"");
  common::log_target("qx_apiserver")
      .error("A panic occurred panic.payload={:?} panic.location=\"{}:{}:{}\" {}", info.message,
             info.location.file_name(), info.location.line(), info.location.column(), last_field);
}
// In a container, explicit configuration files carry the worker runtime's placeholders.
std::expected<std::string, std::string> resolve_config_placeholders(std::string_view label, std::string_view text) {
  auto resolved = kubernetes::resolve_config_placeholders(text, label);
  if (!resolved)
    return std::unexpected(resolved.error().message());
  return std::move(*resolved);
}
} // namespace

std::string rebuilt_search_path(std::string_view before, std::string_view path, std::string_view after) {
  std::vector<std::string_view> extra;
  append_entries(extra, before);
  // Marks where the QX_BEFORE_PATH entries end and the QX_AFTER_PATH ones begin in the shared
  // list.
  std::size_t before_count = extra.size();
  append_entries(extra, after);
  if (extra.empty())
    return {};

  std::vector<std::string_view> all(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(before_count));
  append_entries(all, path);
  all.insert(all.end(), extra.begin() + static_cast<std::ptrdiff_t>(before_count), extra.end());

  std::string joined;
  // With before "/a:/b", path "/usr/bin:/a" and after "/b:/c" the result is "/a:/b:/usr/bin:/c": a
  // folder named in front moves there, while one already listed is not moved back by the after
  // list.
  std::vector<std::string_view> seen;
  for (std::string_view entry : all) {
    if (std::find(seen.begin(), seen.end(), entry) != seen.end())
      continue; // the first occurrence wins
    seen.push_back(entry);
    if (!joined.empty())
      joined += ':';
    joined += entry;
  }
  return joined;
}

int apiserver_main(int argc, char** argv) {
  common::report_terminate_as_panic();
  rebuild_search_path();
  // Matches at any position, and before logging is set up.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "about") {
      common::print_about();
      return 0;
    }
  }
  const std::vector<std::string> args(argv, argv + argc);
  common::setup_logging(std::span<const std::string>(args).subspan(1));
  // From here on a fatal error is reported as a log event only (before, as the default report on
  // standard error).
  common::set_panic_hook([](const common::PanicInfo& info) {
    log_panic(info);
    common::shutdown_logging(); // the process ends right after the hook
  });
  common::log_target("qx_apiserver").info("Running apiserver with command: \n{}", common::masked_command_line(args));
  process::launcher_run(args, apiserver_start, resolve_config_placeholders);
}

} // namespace qx::server
