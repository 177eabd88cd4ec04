#include "qx/database/memory_files.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qx::database {

namespace {
PgError memory_file_error(std::string_view what, int code) {
  return {PgError::Kind::Connect, fmt::format("cannot hold {} in a file: {}", what, std::strerror(code)), {}};
}
} // namespace

PgResultOf<std::string> memory_file(std::string_view what, std::string_view contents) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> files; // contents to path
  std::lock_guard lock(mutex);
  if (auto found = files.find(contents); found != files.end())
    return found->second;
  const int fd = ::memfd_create("qx-database-setting", MFD_CLOEXEC);
  if (fd < 0)
    return std::unexpected(memory_file_error(what, errno));
  // The driver refuses a key file that others than its owner may read.
  if (::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(memory_file_error(what, code));
  }
  for (std::size_t written = 0; written < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(memory_file_error(what, code));
    }
    written += static_cast<std::size_t>(n);
  }
  // Each reader opens the path afresh, with an offset of its own.
  return files.emplace(std::string(contents), fmt::format("/proc/self/fd/{}", fd)).first->second;
}

} // namespace qx::database
