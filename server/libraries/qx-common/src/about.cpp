/*
 * Exports every `build_info` entry to the environment and runs the `qx_about` program, which
 * inherits that environment and this process's standard streams. The caller goes on only after a
 * zero exit: a failed start or wait panics, and a failed run ends this process with code 1.
 */
#include "qx/common/about.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include <fmt/format.h>

#include "qx/common/panic.hpp"

extern char** environ;

namespace qx::common {

namespace {
// The system error's debug form, as a fatal report shows it.
std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, message: {:?} }}", code, std::strerror(code));
}

// "exit code: 3", or for a child ended by a signal "signal: 9 (SIGKILL)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status))
    return fmt::format("exit code: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Null for a signal number without a known abbreviation, which then prints as "?".
    const char* name = sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {} (SIG{}){}", WTERMSIG(status), name != nullptr ? name : "?",
                       WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("unrecognised wait status: {}", status);
}
} // namespace

void print_about() {
  // Must come before the spawn, which hands the child `environ` as it stands then. Existing
  // variables of the same names are overwritten and stay so in this process.
  for (const auto& [name, value] : build_info)
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);

  char program[] = "qx_about";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  // The error number is the return value; errno is not the place to look for it.
  if (int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); rc != 0)
    panic("Failed to execute qxabout: " + os_error_debug(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      panic("Failed to execute qxabout: " + os_error_debug(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "Executing qxabout failed with status: {}\n", exit_status_text(status));
    std::fflush(stderr);
    std::exit(1);
  }
}

} // namespace qx::common
