#include "qz/agent_proxy/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "qx/common/log_span.hpp"
#include "qx/http/http.hpp"
#include "qx/objects/base64.hpp"
#include "qx/objects/percent_encoding.hpp"

namespace qz::agent_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using qx::objects::StreamError;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t piece_size = 64 * 1024;
constexpr std::size_t head_room = 16 * 1024;
// Answers of at most this announced length are read whole rather than streamed.
constexpr std::uint64_t short_body = 16 * 1024;

using Parser = http::response_parser<http::buffer_body>;

// One connection to an agent, with the bytes read past the last answer.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};

// The execution context (an event loop) whose reactor a socket of the executor is registered with.
const asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// Where a configured authority points: its host and port, and the user information it carries.
struct Target {
  std::string host;                 // without brackets
  std::string port;                 // "80" when none is given
  std::string host_port;            // the Host header: the authority without user information
  std::optional<std::string> basic; // "Basic ..." from the user information
};

Target target_of(std::string_view authority) {
  Target t;
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    auto colon = info.find(':');
    std::string user = qx::objects::percent_decode(info.substr(0, colon)).text;
    std::string password =
        colon == std::string_view::npos ? std::string() : qx::objects::percent_decode(info.substr(colon + 1)).text;
    t.basic = "Basic " + qx::objects::base64_encode(user + ":" + password);
  }
  t.host_port = std::string(host_port);
  std::string_view port;
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    t.host = std::string(host_port.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && host_port.substr(close + 1).starts_with(':'))
      port = host_port.substr(close + 2);
  } else {
    auto colon = host_port.rfind(':');
    t.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos)
      port = host_port.substr(colon + 1);
  }
  t.port = port.empty() ? "80" : std::string(port);
  return t;
}

std::string lower_case(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

bool timed_out(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

ClientError failure(const boost::system::error_code& ec, std::string_view what) {
  if (timed_out(ec))
    return {ClientError::Kind::Timeout, fmt::format("{}: operation timed out", what)};
  return {ClientError::Kind::Other, fmt::format("{}: {}", what, ec.message())};
}

// An idle pooled connection that the agent closed (or wrote to unasked) shows it as readable.
bool still_open(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A request head line and header fields may not carry a line break.
// Two scans of the text for one byte each: a scan for either byte looks the pair up for every byte of
// the text, and a token's value is long.
bool header_safe(std::string_view text) {
  return text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos;
}

} // namespace

// Idle connections per authority (lower case, without user information) and event loop, newest
// last. A connection stays registered with the event loop it was opened on, and only a request on
// that loop takes it: moving a descriptor to another loop costs its removal from the one and its
// registration with the other, more than each loop keeping the few connections its own requests
// need at once.
struct AgentHttpClient::Pool {
  static constexpr std::size_t max_idle = 64; // per authority and loop
  static constexpr std::chrono::seconds max_idle_age{30};

  // An authority and the event loop (its execution context) that its connections are registered with.
  using Key = std::pair<std::string, const asio::execution_context*>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string>{}(key.first) ^ std::hash<const void*>{}(key.second);
    }
  };

  // The lists in shards by event loop, each under a lock of its own: a loop takes and puts back
  // only its own connections, so the loops seldom wait for one another (with one lock for all of
  // them, they did on a good part of the requests, at the cost of a sleep and a wake-up).
  struct Shard {
    std::mutex mutex;
    std::unordered_map<Key, std::vector<std::unique_ptr<Connection>>, KeyHash> idle;
  };
  static constexpr std::size_t shard_bits = 5;
  std::array<Shard, std::size_t{1} << shard_bits> shards;

  Shard& shard_of(const asio::execution_context* loop) {
    // The loops' addresses mixed, so that their alignment does not put them all in a few shards.
    const std::uint64_t mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(loop)) * 0x9E3779B97F4A7C15ull;
    return shards[mixed >> (64 - shard_bits)];
  }

  // An open idle connection of the caller's event loop. The lock covers the list only: the check
  // that the agent has not closed it is a system call, made only when `check_open` (a request that
  // could not be sent again on a fresh connection if this one failed).
  std::unique_ptr<Connection> take(const std::string& authority, const asio::any_io_executor& executor,
                                   bool check_open) {
    const Key key{authority, context_of(executor)};
    Shard& shard = shard_of(key.second);
    while (true) {
      std::unique_ptr<Connection> found;
      {
        std::lock_guard lock(shard.mutex);
        auto it = shard.idle.find(key);
        if (it == shard.idle.end() || it->second.empty())
          return nullptr;
        found = std::move(it->second.back());
        it->second.pop_back();
      }
      if (Clock::now() - found->idle_since <= max_idle_age && (!check_open || still_open(found->stream.socket())))
        return found;
    }
  }

  void put(const std::string& authority, std::unique_ptr<Connection> conn) {
    const auto now = Clock::now();
    conn->stream.expires_never();
    conn->idle_since = now;
    Key key{authority, context_of(conn->stream.get_executor())};
    Shard& shard = shard_of(key.second);
    // Closed once the lock is released.
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(shard.mutex);
    auto& list = shard.idle[std::move(key)];
    // The oldest go: those too old to be taken, and one more when the list is full.
    auto first_kept = std::ranges::find_if(list, [&](const auto& c) { return now - c->idle_since <= max_idle_age; });
    if (list.end() - first_kept >= static_cast<std::ptrdiff_t>(max_idle))
      first_kept = list.end() - static_cast<std::ptrdiff_t>(max_idle - 1);
    dropped.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(first_kept));
    list.erase(list.begin(), first_kept);
    list.push_back(std::move(conn));
  }
};

namespace {

// The answer's body as it arrives. When it has been read to its end on a connection that stays open,
// the connection goes back to the pool.
class UpstreamBody final : public qx::objects::ByteStream {
public:
  UpstreamBody(std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser,
               std::shared_ptr<AgentHttpClient::Pool> pool, std::string key)
      : conn_(std::move(conn)), parser_(std::move(parser)), pool_(std::move(pool)), key_(std::move(key)) {
    if (auto length = parser_->content_length())
      length_ = *length;
    if (parser_->is_done())
      release();
  }

  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<char> out) override {
    if (broken_)
      co_return std::unexpected(StreamError{*broken_});
    // Room for large pieces once a long body streams.
    if (conn_ && out.size() > head_room)
      conn_->buffer.reserve(piece_size);
    while (conn_ && !parser_->is_done()) {
      parser_->get().body().data = out.data();
      parser_->get().body().size = out.size();
      auto [ec, n] = co_await http::async_read_some(conn_->stream, conn_->buffer, *parser_, tuple_awaitable);
      (void)n;
      if (ec == http::error::need_buffer)
        ec = {};
      if (ec) {
        conn_.reset();
        broken_ = "Agent proxy response error: " + failure(ec, "error reading a body from connection").description;
        co_return std::unexpected(StreamError{*broken_});
      }
      const std::size_t got = out.size() - parser_->get().body().size;
      if (parser_->is_done())
        release();
      if (got > 0)
        co_return got;
    }
    co_return std::size_t{0};
  }

  std::optional<std::uint64_t> announced_length() const override { return length_; }

private:
  void release() {
    if (conn_ && parser_->keep_alive() && conn_->buffer.size() == 0)
      pool_->put(key_, std::move(conn_));
    conn_.reset();
  }

  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<AgentHttpClient::Pool> pool_;
  std::string key_;
  std::optional<std::uint64_t> length_;
  std::optional<std::string> broken_;
};

asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>> connect(const Target& target,
                                                                                 Clock::time_point limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
  if (rec)
    co_return std::unexpected(ClientError{ClientError::Kind::Unreachable,
                                          fmt::format("error trying to connect: dns error: {}", rec.message())});
  // The socket outlives the request in the pool: it is bound to the event loop, not to the request.
  const auto* loop = qx::common::event_loop_of(executor);
  auto conn = std::make_unique<Connection>(loop != nullptr ? tcp::socket(*loop) : tcp::socket(executor));
  conn->stream.expires_at(limit);
  auto [cec, endpoint] = co_await conn->stream.async_connect(endpoints, tuple_awaitable);
  (void)endpoint;
  if (timed_out(cec))
    co_return std::unexpected(ClientError{ClientError::Kind::Timeout, "error trying to connect: operation timed out"});
  if (cec)
    co_return std::unexpected(
        ClientError{ClientError::Kind::Unreachable, fmt::format("error trying to connect: {}", cec.message())});
  boost::system::error_code ignored;
  conn->stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return conn;
}

// The request's head and body, in one write.
asio::awaitable<std::expected<void, ClientError>> write_request(Connection& conn, std::string_view head,
                                                                std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers{asio::const_buffer(head.data(), head.size()),
                                                  asio::const_buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(conn.stream, buffers, tuple_awaitable);
  (void)n;
  if (ec)
    co_return std::unexpected(failure(ec, "error sending request"));
  co_return std::expected<void, ClientError>{};
}

// The methods whose request may be carried out twice with the effect of once.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == m)
      return true;
  return false;
}

} // namespace

AgentHttpClient::AgentHttpClient(ClientLimits limits) : limits_(limits), pool_(std::make_shared<Pool>()) {}
AgentHttpClient::~AgentHttpClient() = default;

asio::awaitable<std::expected<Incoming, ClientError>> AgentHttpClient::send(Outgoing request) const {
  const auto deadline = Clock::now() + limits_.total;
  const Target target = target_of(request.authority);
  const std::string key = lower_case(target.host_port);

  const bool has_body = !request.body.empty();

  // Built by appending into one string sized beforehand: this runs for every request.
  std::size_t head_size = request.method.size() + request.target.size() + target.host_port.size() + 64;
  if (target.basic)
    head_size += target.basic->size() + 20;
  for (const auto& [name, value] : request.headers)
    head_size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(head_size);
  const auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  head += request.method;
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\n";
  field("host", target.host_port);
  if (target.basic)
    field("authorization", *target.basic);
  for (const auto& [name, value] : request.headers)
    if (header_safe(name) && header_safe(value))
      field(name, value);
  if (has_body)
    field("content-length", std::to_string(request.body.size()));
  head += "\r\n";

  // A pooled connection may have been closed by the agent just now: a request of an idempotent method
  // is sent again once on a fresh connection when the pooled one fails before the answer's head. Any
  // other (a POST, a PATCH) the agent may have carried out before it closed the connection: it is
  // never sent twice, and goes only on a pooled connection that is still open.
  const bool may_send_again = idempotent(request.method);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (attempt == 0) {
      auto executor = co_await asio::this_coro::executor;
      conn = pool_->take(key, executor, !may_send_again);
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      const auto connect_limit = std::min(deadline, Clock::now() + limits_.connect);
      auto fresh = co_await connect(target, connect_limit);
      if (!fresh)
        co_return std::unexpected(std::move(fresh).error());
      conn = std::move(*fresh);
    }
    conn->stream.expires_at(deadline);
    const bool may_retry = reused && may_send_again;

    auto sent = co_await write_request(*conn, head, request.body);
    if (!sent && may_retry)
      continue;
    if (!sent)
      co_return std::unexpected(std::move(sent).error());

    // The answer's head; interim 1xx answers are passed over. Each read takes what the buffer's free
    // room holds: room for a whole head, or a short answer.
    conn->buffer.reserve(head_room);
    auto parser = std::make_unique<Parser>();
    boost::system::error_code ec;
    while (true) {
      parser->body_limit(boost::none);
      parser->header_limit(64 * 1024);
      if (request.head)
        parser->skip(true);
      auto [rec, n] = co_await http::async_read_header(conn->stream, conn->buffer, *parser, tuple_awaitable);
      (void)n;
      ec = rec;
      if (ec || parser->get().result_int() >= 200 || parser->get().result_int() == 101)
        break;
      parser = std::make_unique<Parser>();
    }
    if (ec && may_retry && !timed_out(ec))
      continue;
    if (ec)
      co_return std::unexpected(failure(ec, "error reading the answer head"));

    Incoming answer;
    answer.status = static_cast<std::uint16_t>(parser->get().result_int());
    answer.headers.reserve(static_cast<std::size_t>(std::distance(parser->get().begin(), parser->get().end())));
    for (const auto& field : parser->get())
      answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    auto body = std::make_shared<UpstreamBody>(std::move(conn), std::move(parser), pool_, key);
    const auto length = body->announced_length();
    if (!request.head && length && *length <= short_body) {
      std::string whole(*length, '\0');
      std::size_t got = 0;
      while (got < whole.size()) {
        std::span<char> rest(whole.data() + got, whole.size() - got);
        auto n = co_await body->read_some(rest);
        if (!n)
          co_return std::unexpected(ClientError{ClientError::Kind::Other, n.error().message});
        if (*n == 0)
          co_return std::unexpected(ClientError{ClientError::Kind::Other, "the answer body ended early"});
        got += *n;
      }
      // Reaches the end of the answer, which frees the connection.
      std::array<char, 1> end;
      std::span<char> end_span(end);
      auto tail = co_await body->read_some(end_span);
      (void)tail;
      answer.whole_body = std::move(whole);
      co_return answer;
    }
    answer.body = std::move(body);
    co_return answer;
  }
}

} // namespace qz::agent_proxy
