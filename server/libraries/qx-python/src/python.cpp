// The Python probes: one child process each, its output read through pipes.

#include "qx/python/python.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qx/common/env.hpp"

extern char** environ;

namespace qx::python {

namespace {

struct PythonVariant {
  std::string_view name;
  std::string_view format; // "{}" stands for the payload
};

constexpr std::array<PythonVariant, 27> python_variants{{
    {"OutputEncodingError", "Error converting stdout utf-8 stream to string: {}"},
    {"WrongEnvPath", "Environment variable PATH contains invalid characters: {}"},
    {"VenvCreationPanic", "Creation of the environment panicked: {}"},
    {"VenvCreationError", "Creation of environment finished with errors: {}"},
    {"VenvCreationParseError", "Failed to extract environment from output: {}"},
    {"InterpreterResolutionPanic", "Deciding the current Python environment panicked: {}"},
    {"InterpreterResolutionError", "Deciding the current Python environment finished with errors: {}"},
    {"InterpreterResolutionParseError", "Failed to extract interpreter from output: {}"},
    {"InstanceExtractionError", "Error instance name from path '{}'."},
    {"InstanceUpgradePanic", "Upgrade of instance panicked: {}"},
    {"InstanceUpgradeError", "Upgrade of instance finished with errors: {}"},
    {"EmptyVersionFile", "The file .version for this instance is empty."},
    {"InvalidVersionFormat", "Invalid version format in .version file: {}"},
    {"InvalidVersionFile", "Failed to read .version file: {}"},
    {"EnvironmentVariablesPropagationError", "Error propagating venv environment variables: {}"},
    {"ScriptsFolderResolutionFailure", "Getting Python scripts folder failed: {}"},
    {"ScriptsFolderResolutionError", "Getting Python scripts folder finished with errors: {}"},
    {"ScriptsFolderNotFound", "Python scripts folder does not exist: {}"},
    {"PythonBinaryNotFound", "Python binary not found in scripts folder: {}"},
    {"QuorilexVersionResolutionFailure", "Unexpected error resolving the quorilex package version: {}"},
    {"QuorilexVersionResolutionError", "Resolving the quorilex package version finished with errors: {}"},
    {"PyenvPythonResolutionFailure", "Resolving the Python binary of the Python virtual environment failed: {}"},
    {"PyenvPythonResolutionError",
     "Resolving the Python binary of the Python virtual environment finished with errors: {}"},
    {"PyenvPythonNotFound", "Python binary of the Python virtual environment not found: {}"},
    {"PyenvPythonScriptsResolutionFailure",
     "Resolving the scripts folder of the Python virtual environment failed: {}"},
    {"PyenvPythonScriptsResolutionError",
     "Resolving the scripts folder of the Python virtual environment finished with errors: {}"},
    {"PyenvPythonScriptsNotFound", "Scripts folder of the Python virtual environment not found: {}"},
}};

const PythonVariant& variant_of(PythonError::Kind kind) {
  return python_variants[static_cast<std::size_t>(kind) - 5001];
}

std::string probe_os_error_text(int error) {
  return fmt::format("{} (os error {})", std::error_code(error, std::generic_category()).message(), error);
}

std::string probe_exit_status_text(int status) {
  if (WIFEXITED(status))
    return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

struct ProbeKinds {
  PythonError::Kind failure;
  PythonError::Kind error;
};

// Runs "python -c <program>"; the trimmed standard output, or the probe's error.
std::expected<std::string, PythonError> run_probe(std::string_view program, ProbeKinds kinds) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(PythonError{kinds.failure, probe_os_error_text(errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(PythonError{kinds.failure, probe_os_error_text(error)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string interpreter = common::executable_path("python").string();
  const std::string code(program);
  std::array<char*, 4> argv{const_cast<char*>(interpreter.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(code.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(PythonError{kinds.failure, probe_os_error_text(spawned)});
  }

  // Both pipes are drained together, so a child that writes much to standard error never blocks.
  std::string output;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  char buffer[4096];
  while (open_pipes > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else if (i == 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0)
      ::close(fd.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(PythonError{kinds.failure, probe_os_error_text(errno)});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(PythonError{kinds.error, probe_exit_status_text(status)});
  if (!common::is_valid_utf8(output))
    return std::unexpected(PythonError{PythonError::Kind::OutputEncodingError, "invalid utf-8 sequence"});
  const auto first = output.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos)
    return std::string();
  const auto last = output.find_last_not_of(" \t\r\n\f\v");
  return output.substr(first, last - first + 1);
}

} // namespace

std::string PythonError::message() const {
  std::string text(variant_of(kind).format);
  if (const auto at = text.find("{}"); at != std::string::npos)
    text.replace(at, 2, payload);
  return text;
}

std::string PythonError::debug() const {
  if (kind == Kind::EmptyVersionFile)
    return std::string(variant_of(kind).name);
  return fmt::format("{}({:?})", variant_of(kind).name, payload);
}

Result<std::filesystem::path> python_scripts_folder() {
  auto text =
      run_probe("import sysconfig; print(sysconfig.get_path('scripts'))",
                {PythonError::Kind::ScriptsFolderResolutionFailure, PythonError::Kind::ScriptsFolderResolutionError});
  if (!text)
    return fail(std::move(text).error());
  std::filesystem::path folder(*text);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return fail(PythonError{PythonError::Kind::ScriptsFolderNotFound, folder.string()});
  return folder;
}

Result<std::string> python_quorilex_version() {
  auto text = run_probe(
      "from importlib.metadata import version; print(version('quorilex'))",
      {PythonError::Kind::QuorilexVersionResolutionFailure, PythonError::Kind::QuorilexVersionResolutionError});
  if (!text)
    return fail(std::move(text).error());
  return std::move(*text);
}

} // namespace qx::python
