#include "qx/storage/stored_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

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
