/*
 * Collects the bytes in pieces until end of file or a real error, and closes the descriptor before
 * either result is returned, so a read that fails halfway gives its errno and no partial text.
 */
#include "whole_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qx::bridge::detail {

std::expected<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return errno == ENOENT ? std::expected<std::optional<std::string>, int>(std::nullopt) : std::unexpected(errno);
  std::string text;
  char buffer[8192];
  int error = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Kept now, because close may overwrite errno.
    if (n < 0)
      error = errno;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0)
    return std::unexpected(error);
  return text;
}

} // namespace qx::bridge::detail
