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
  // The sender itself gave the stream up before its end (reset it, closed its connection): nothing
  // went wrong on this side.
  bool abandoned = false;
};

class ByteStream {
public:
  virtual ~ByteStream() = default;

  // Up to buffer.size() bytes (buffer not empty) into the buffer; 0 only at the end of the stream.
  // After a failure, or a cancelled read, the stream stays broken.
  virtual boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<char> buffer) = 0;
  // The length the sender announced, if it did.
  virtual std::optional<std::uint64_t> announced_length() const { return std::nullopt; }

  // Whether send_to() works: the bytes are a file's, which the kernel copies into a socket itself.
  virtual bool sends_to_sockets() const { return false; }
  // Up to `most` of the bytes left, written straight into a connected socket that does not block,
  // the kernel copying them (from its page cache) without a pass through the process; 0 once the
  // socket takes nothing more for now. The stream writes through a descriptor of its own, so the
  // socket may close meanwhile. Ending before `most` bytes, or a socket the peer closed, fails the
  // stream. Only where sends_to_sockets(); read_some() and send_to() continue from each other.
  virtual boost::asio::awaitable<std::expected<std::size_t, StreamError>> send_to(int socket, std::size_t most);
};

// A stream of bytes already in memory.
std::shared_ptr<ByteStream> memory_stream(std::string bytes);

} // namespace qx::objects
