#pragma once
// The HTTP/1.1 client that carries proxied requests to the agent: connections pooled per authority,
// the request body sent as it was held, the answer's body streamed back as it arrives. One time limit
// for connecting, one for the whole exchange (answer body included).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/objects/byte_stream.hpp"
#include "qz/agent_proxy/rules.hpp"

namespace qz::agent_proxy {

struct ClientLimits {
  std::chrono::seconds connect{5};
  std::chrono::seconds total{120};
};

struct Outgoing {
  std::string method;    // the request-line token
  std::string authority; // as configured, perhaps with user information
  std::string target;    // "/" + path, and "?" + query
  HeaderPairs headers;
  std::string body;  // the caller's whole body; empty for none
  bool head = false; // a HEAD request: the answer has no body
};

struct Incoming {
  std::uint16_t status = 0;
  HeaderPairs headers; // as received
  // A short body of announced length, read at once (its connection is then free for the next
  // request); else the body as it arrives.
  std::optional<std::string> whole_body;
  std::shared_ptr<qx::objects::ByteStream> body;
};

struct ClientError {
  enum class Kind : std::uint8_t {
    Timeout,     // the connect or the overall time limit passed
    Unreachable, // no connection could be established
    Other,
  };
  Kind kind = Kind::Other;
  std::string description;
};

class AgentHttpClient {
public:
  explicit AgentHttpClient(ClientLimits limits);
  ~AgentHttpClient();
  AgentHttpClient(const AgentHttpClient&) = delete;
  AgentHttpClient& operator=(const AgentHttpClient&) = delete;

  // Sends the request and waits for the answer's head. The answer's body stream holds the
  // connection until it has been read to its end (then the connection goes back to the pool) or is
  // dropped.
  boost::asio::awaitable<std::expected<Incoming, ClientError>> send(Outgoing request) const;

  struct Pool;

private:
  ClientLimits limits_;
  std::shared_ptr<Pool> pool_;
};

} // namespace qz::agent_proxy
