/*
 * Looks up what the process environment provides: home directory, working directory, absolute
 * paths and text variables. The home lookup and the working directory each have a form that
 * panics, for callers that cannot go on without them, while `try_user_home_dir` and
 * `absolute_path` return the error.
 */
#include "qx/common/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "qx/common/panic.hpp"
#include "qx/objects/utf8.hpp"

namespace qx::common {

namespace fs = std::filesystem;

std::string GetHomeError::message() const {
  switch (cause) {
  case Cause::SystemError: return fmt::format("SystemError({}: {})", os_code, std::strerror(os_code));
  case Cause::NullPointerResult: return "NullPointerResult";
  }
  // Covers a `cause` outside the cases above.
  return "NullPointerResult";
}

std::string AbsolutePathError::message() const {
  switch (variant) {
  case Variant::ProgramPath: return "Path of the executing program cannot be determined: " + cause;
  case Variant::ProgramDirectory: return "Directory of the executing program cannot be determined: " + cause;
  case Variant::ProgramDirectoryUnidentified: return "Directory of the executing program cannot be identified";
  case Variant::ProgramFile: return "File of the executing program cannot be determined: " + cause;
  case Variant::ProgramFileUnidentified: return "File of the executing program cannot be identified";
  case Variant::FileSystem: return "An error occurred running file system operations: " + cause;
  }
  return cause;
}

// A non-empty HOME wins; otherwise the password database entry of the real user id decides.
std::expected<fs::path, GetHomeError> try_user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);

  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion; 16384 bytes are the start then.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit, so the buffer doubles, 16384 to 32768 and so on, until
  // another result comes. The error is the return value, not errno.
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0)
    return std::unexpected(GetHomeError{GetHomeError::Cause::SystemError, rc});
  // A user without an entry is reported as success with a null `found`, so this needs its own
  // check.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::unexpected(GetHomeError{GetHomeError::Cause::NullPointerResult});
  // `pw_dir` points into `buffer`; the path takes its own copy before the buffer goes away.
  return fs::path(found->pw_dir);
}

fs::path user_home_dir() {
  auto home = try_user_home_dir();
  if (!home)
    panic("Failed to get user home dir: " + home.error().message());
  return *std::move(home);
}

fs::path current_dir_or_panic() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec)
    panic("Failed to get current directory: " + ec.message());
  return dir;
}

// Only prefixes the working directory, without resolving links or dots: under /srv, "../x" becomes
// "/srv/../x". The path need not exist.
std::expected<fs::path, AbsolutePathError> absolute_path(const fs::path& path) {
  if (path.is_absolute())
    return path;
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec)
    return std::unexpected(AbsolutePathError::file_system(ec.message()));
  return dir / path;
}

fs::path executable_path(std::string_view name) { return fs::path(name); }

bool is_valid_utf8(std::string_view bytes) { return objects::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return objects::to_valid_utf8(bytes); }

// A value that is not valid UTF-8 counts as unset, while one set to nothing comes back as an empty
// string.
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

} // namespace qx::common
