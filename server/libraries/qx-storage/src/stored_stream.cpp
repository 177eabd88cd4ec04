#include "qx/storage/stored_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "qx/common/blocking.hpp"

namespace qx::storage {

namespace {

namespace asio = boost::asio;

// Shared with the reads on the pool: a read given up by its reader still owns the object it reads
// and the buffer it reads into, and a later read waits for it.
struct OpenObject {
  explicit OpenObject(storage::ObjectReader opened) : reader(std::move(opened)) {}
  std::mutex reading;
  storage::ObjectReader reader;
};

// A descriptor of a socket of its own, closed when it goes.
struct SocketCopy {
  explicit SocketCopy(int socket) : fd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)) {}
  ~SocketCopy() {
    if (fd >= 0)
      ::close(fd);
  }
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;
  int fd;
};

class StoredObjectStream final : public objects::ByteStream {
public:
  StoredObjectStream(storage::ObjectReader reader, asio::thread_pool& pool, std::string broken)
      : size_(reader.size()), open_(std::make_shared<OpenObject>(std::move(reader))), pool_(pool),
        broken_text_(std::move(broken)) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> buffer) override {
    if (broken_)
      co_return std::unexpected(objects::StreamError{broken_text_});
    // At most this much per hop to the pool: the buffer the reader gave, within a bound.
    const std::size_t most = std::min(buffer.size(), std::size_t{1} << 20);
    auto work = [open = open_, most]() -> std::expected<std::vector<std::byte>, objects::StreamError> {
      std::vector<std::byte> chunk(most);
      std::lock_guard lock(open->reading);
      auto n = open->reader.read(chunk);
      if (!n)
        return std::unexpected(objects::StreamError{n.error().message()});
      chunk.resize(*n);
      return chunk;
    };
    // A read that is cancelled leaves the stream broken.
    broken_ = true;
    auto reading = common::run_blocking(pool_, std::move(work));
    QX_CO_TRY(auto chunk, co_await std::move(reading));
    broken_ = false;
    std::copy_n(reinterpret_cast<const char*>(chunk.data()), chunk.size(), buffer.data());
    co_return chunk.size();
  }

  std::optional<std::uint64_t> announced_length() const override { return size_; }

  bool sends_to_sockets() const override { return open_->reader.sends_to_sockets(); }

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> send_to(int socket, std::size_t most) override {
    if (broken_)
      co_return std::unexpected(objects::StreamError{broken_text_});
    // The work may outlive this call (a cancelled caller): it owns a descriptor of the socket.
    auto copy = std::make_shared<SocketCopy>(socket);
    if (copy->fd < 0)
      co_return std::unexpected(objects::StreamError{broken_text_});
    auto work = [open = open_, copy, most]() -> std::expected<std::size_t, objects::StreamError> {
      std::lock_guard lock(open->reading);
      auto n = open->reader.send_to(copy->fd, most);
      if (!n)
        return std::unexpected(objects::StreamError{n.error().message()});
      return *n;
    };
    broken_ = true;
    auto sending = common::run_blocking(pool_, std::move(work));
    QX_CO_TRY(auto n, co_await std::move(sending));
    broken_ = false;
    co_return n;
  }

private:
  std::uint64_t size_;
  std::shared_ptr<OpenObject> open_;
  asio::thread_pool& pool_;
  std::string broken_text_;
  bool broken_ = false;
};

} // namespace

std::shared_ptr<objects::ByteStream> stored_object_stream(storage::ObjectReader reader, asio::thread_pool& pool,
                                                          std::string broken) {
  return std::make_shared<StoredObjectStream>(std::move(reader), pool, std::move(broken));
}

} // namespace qx::storage
