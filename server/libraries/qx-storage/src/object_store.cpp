// The backends. For a local folder, a write goes to a temporary file in the object's own folder and
// is renamed over the object only when complete, so readers never see a partial object and a
// failed write leaves none behind.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "object_store.hpp"

namespace qx::storage::detail {

std::expected<std::size_t, StoreError> ReadStream::send_to(int, std::size_t) {
  return std::unexpected(StoreError{"this object cannot be sent to a socket by the kernel"});
}

namespace {

std::string os_error(int error) { return std::error_code(error, std::generic_category()).message(); }

StoreError failure(std::string_view what, const std::string& file, int error) {
  return StoreError{fmt::format("{} {}: {}", what, file, os_error(error))};
}

// An owned file descriptor.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred close would hide.
  int close() {
    if (fd_ < 0)
      return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

private:
  int fd_;
};

class LocalReadStream final : public ReadStream {
public:
  LocalReadStream(Fd fd, std::string file, std::uint64_t size)
      : fd_(std::move(fd)), file_(std::move(file)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  std::expected<std::size_t, StoreError> read(std::span<std::byte> buffer) override {
    while (true) {
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0)
        return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return std::unexpected(failure("Unable to read", file_, errno));
    }
  }

  bool sends_to_sockets() const override { return true; }

  std::expected<std::size_t, StoreError> send_to(int socket, std::size_t most) override {
    // A client that left makes the kernel raise SIGPIPE, which would end the process: it is held
    // back for this thread, and dropped when this call raised it.
    sigset_t pipe, before, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    std::size_t sent = 0;
    int error = 0;
    bool ended = false;
    while (sent < most) {
      ssize_t n = ::sendfile(socket, fd_.get(), nullptr, most - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        error = errno;
      break;
    }
    if (error == EPIPE && !was_pending) {
      const timespec now{};
      (void)sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0)
      return std::unexpected(failure("Unable to send", file_, error));
    if (ended && sent == 0)
      return std::unexpected(StoreError{fmt::format("{} ended before its announced size", file_)});
    return sent;
  }

private:
  Fd fd_;
  std::string file_;
  std::uint64_t size_;
};

// A part of a file, read at its own offsets: the descriptor's position plays no part.
class LocalRangeStream final : public ReadStream {
public:
  LocalRangeStream(Fd fd, std::string file, std::uint64_t offset, std::uint64_t size, std::uint64_t object_size)
      : fd_(std::move(fd)), file_(std::move(file)), offset_(offset), size_(size), object_size_(object_size) {}

  std::uint64_t size() const override { return size_; }
  std::uint64_t object_size() const override { return object_size_; }

  std::expected<std::size_t, StoreError> read(std::span<std::byte> buffer) override {
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - read_));
    if (most == 0)
      return 0;
    while (true) {
      ssize_t n = ::pread(fd_.get(), buffer.data(), most, static_cast<off_t>(offset_ + read_));
      if (n > 0) {
        read_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n == 0)
        return std::unexpected(StoreError{fmt::format("{} ended before its announced size", file_)});
      if (errno != EINTR)
        return std::unexpected(failure("Unable to read", file_, errno));
    }
  }

private:
  Fd fd_;
  std::string file_;
  std::uint64_t offset_;
  std::uint64_t size_;
  std::uint64_t object_size_;
  std::uint64_t read_ = 0;
};

// A name no object can have: "~" is outside the characters of a path element.
std::string temporary_name(std::string_view object_name) {
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  return fmt::format(".{}~{:016x}", object_name, counter.fetch_add(0x9e3779b97f4a7c15ULL));
}

// Flushes a folder so that a rename in it survives a crash; best effort, since the object is
// already complete and in place.
void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::fsync(fd);
  ::close(fd);
}

class LocalWriteStream final : public WriteStream {
public:
  LocalWriteStream(Fd fd, std::string folder, std::string temporary, std::string file)
      : fd_(std::move(fd)), folder_(std::move(folder)), temporary_(std::move(temporary)), file_(std::move(file)) {}

  ~LocalWriteStream() override {
    if (!committed_) {
      fd_.close();
      ::unlink(temporary_.c_str());
    }
  }

  std::expected<void, StoreError> write(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(failure("Unable to write", temporary_, errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, StoreError> commit() override {
    if (::fsync(fd_.get()) != 0)
      return std::unexpected(failure("Unable to flush", temporary_, errno));
    if (int error = fd_.close(); error != 0)
      return std::unexpected(failure("Unable to close", temporary_, error));
    if (::rename(temporary_.c_str(), file_.c_str()) != 0)
      return std::unexpected(failure("Unable to move a finished write to", file_, errno));
    committed_ = true;
    sync_folder(folder_);
    return {};
  }

private:
  Fd fd_;
  std::string folder_;
  std::string temporary_;
  std::string file_;
  bool committed_ = false;
};

class LocalStore final : public ObjectStore {
public:
  std::expected<std::unique_ptr<ReadStream>, GetError> get(std::string_view path) const override {
    std::string file = "/" + std::string(path);
    auto opened = open_file(file);
    if (!opened)
      return std::unexpected(std::move(opened).error());
    return std::make_unique<LocalReadStream>(std::move(opened->first), std::move(file), opened->second);
  }

  std::expected<std::unique_ptr<ReadStream>, GetError> get_range(std::string_view path, std::uint64_t offset,
                                                                 std::uint64_t length) const override {
    std::string file = "/" + std::string(path);
    auto opened = open_file(file);
    if (!opened)
      return std::unexpected(std::move(opened).error());
    const std::uint64_t size = opened->second;
    if (offset >= size)
      return std::unexpected(
          GetError{false, StoreError{fmt::format("{} ends before byte {}: it has {} bytes", file, offset, size)}});
    const std::uint64_t part = std::min(length, size - offset);
    return std::make_unique<LocalRangeStream>(std::move(opened->first), std::move(file), offset, part, size);
  }

  std::expected<std::unique_ptr<WriteStream>, StoreError> put(std::string_view path) const override {
    std::string file = "/" + std::string(path);
    auto slash = file.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
    std::string name = file.substr(slash + 1);
    if (name.empty())
      return std::unexpected(StoreError{fmt::format("Unable to write {}: not a file name", file)});

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return std::unexpected(StoreError{fmt::format("Unable to create folder {}: {}", folder, ec.message())});

    // A clash with a stale temporary file is retried under another name.
    for (int attempt = 0;; ++attempt) {
      std::string temporary = (folder == "/" ? folder : folder + "/") + temporary_name(name);
      Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd.get() >= 0)
        return std::make_unique<LocalWriteStream>(std::move(fd), std::move(folder), std::move(temporary),
                                                  std::move(file));
      if (errno != EEXIST || attempt == 8)
        return std::unexpected(failure("Unable to create", temporary, errno));
    }
  }

private:
  // The regular file and its size.
  static std::expected<std::pair<Fd, std::uint64_t>, GetError> open_file(const std::string& file) {
    // Non-blocking so that a FIFO in the folder cannot stall the open; it has no effect on the reads
    // of a regular file.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      int error = errno;
      return std::unexpected(GetError{error == ENOENT || error == ENOTDIR, failure("Unable to open", file, error)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(GetError{false, failure("Unable to inspect", file, errno)});
    // A folder holds objects but is none.
    if (!S_ISREG(st.st_mode))
      return std::unexpected(GetError{true, StoreError{fmt::format("{} is not a file", file)}});
    return std::pair<Fd, std::uint64_t>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  }
};

} // namespace

std::unique_ptr<ObjectStore> make_local_store() { return std::make_unique<LocalStore>(); }

} // namespace qx::storage::detail
