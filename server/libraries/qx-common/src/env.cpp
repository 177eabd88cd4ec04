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

namespace qx::common {

namespace fs = std::filesystem;

std::string GetHomeError::message() const {
  switch (cause) {
  case Cause::SystemError: return fmt::format("SystemError({}: {})", os_code, std::strerror(os_code));
  case Cause::NullPointerResult: return "NullPointerResult";
  }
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

std::expected<fs::path, GetHomeError> try_user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);

  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (rc != 0)
    return std::unexpected(GetHomeError{GetHomeError::Cause::SystemError, rc});
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::unexpected(GetHomeError{GetHomeError::Cause::NullPointerResult});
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

std::string file_uri_local_path(std::string_view uri_path) {
  if (uri_path.size() >= 3 && uri_path[0] == '/' && uri_path[2] == ':')
    return std::string(uri_path.substr(1));
  return std::string(uri_path);
}

namespace {
// The length of the valid UTF-8 sequence at the start of the bytes, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80)
    return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0)
      lo = 0xA0; // overlong
    if (b0 == 0xED)
      hi = 0x9F; // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len)
    return 0;
  if (byte(1) < lo || byte(1) > hi)
    return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF)
      return 0;
  return len;
}
} // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence_length(bytes);
    if (n == 0)
      return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out += bytes.substr(0, n);
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

} // namespace qx::common
