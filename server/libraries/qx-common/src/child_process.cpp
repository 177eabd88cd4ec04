/*
 * Runs a program to its end and collects its standard output and standard error in two separate
 * strings, with its standard input empty. Pipes are created first, the child is spawned onto them,
 * both are drained together, and only then is the child reaped. The error side is an errno value
 * for a failure to start or wait; a child that ran and failed is a normal result, told by its raw
 * wait status.
 */
#include "qx/common/child_process.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace qx::common {

std::expected<ChildOutput, int> run_child(const std::string& program, std::span<const std::string> args) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies that dup2 places on
  // its descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the closes below may overwrite errno.
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed next: while one stays open, the reads below would never see
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(spawned);
  }
  ChildOutput result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_pipes = 2;
  char buffer[8192];
  // Both pipes are served in one loop, since a child blocked on a full pipe that nobody reads
  // would never close the other one.
  while (open_pipes > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      // Also reached on a hang-up without data, where read returns 0 and the pipe is retired.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the closing loop below uses the same mark to avoid
        // a second close.
        fds[i].fd = -1;
        --open_pipes;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // Finds something to close only when poll failed and left the loop early.
  for (const pollfd& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);
  while (::waitpid(pid, &result.status, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(errno);
  return result;
}

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::error_code(error, std::generic_category()).message(), error);
}

// Decodes the raw status of `run_child`: 256 gives "exit status: 1", 9 gives "signal: 9".
std::string wait_status_text(int status) {
  if (WIFEXITED(status))
    return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

} // namespace qx::common
