#pragma once
// Bytes that arrive over time and are read once, front to back: a request body on its way in. Who
// reads decides how much to hold; nothing is buffered ahead of the reader beyond what the source
// needs to deliver the next piece.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qx::objects {

// Why a stream broke off before its end: the sender left, framed the bytes wrongly or was too
// slow, or the reading was cancelled.
struct StreamError {
  std::string message;
};

class ByteStream {
public:
  virtual ~ByteStream() = default;

  // Up to buffer.size() bytes (buffer not empty) into the buffer; 0 only at the end of the stream.
  // After a failure, or a cancelled read, the stream stays broken.
  virtual boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<char> buffer) = 0;
  // The length the sender announced, if it did.
  virtual std::optional<std::uint64_t> announced_length() const { return std::nullopt; }
};

// A stream of bytes already in memory.
std::shared_ptr<ByteStream> memory_stream(std::string bytes);

} // namespace qx::objects
