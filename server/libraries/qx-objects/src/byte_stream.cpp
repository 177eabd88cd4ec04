/*
 * Supplies the ByteStream default that refuses to write to a socket, and a stream that reads from
 * a string it owns. Each read copies the next bytes and moves an offset.
 */
#include "qx/objects/byte_stream.hpp"

#include <algorithm>

namespace qx::objects {

boost::asio::awaitable<std::expected<std::size_t, StreamError>> ByteStream::send_to(int, std::size_t) {
  co_return std::unexpected(StreamError{"the stream cannot write into a socket itself"});
}

namespace {

class MemoryStream final : public ByteStream {
public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<char> buffer) override {
    // Once the string is used up this is 0, so later reads yield 0 bytes, not an error.
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> announced_length() const override { return bytes_.size(); }

private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

} // namespace

std::shared_ptr<ByteStream> memory_stream(std::string bytes) {
  return std::make_shared<MemoryStream>(std::move(bytes));
}

} // namespace qx::objects
