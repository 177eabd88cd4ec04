#pragma once
// A small blocking HTTP/2 client on nghttp2's client session, over plain TCP (prior knowledge) or
// TLS (ALPN "h2").

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "fixture.hpp"

namespace qx::http::test {

struct H2Response {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed = false;
  std::uint32_t error_code = 0;
};

class H2Client {
public:
  // Plain TCP with the HTTP/2 preface.
  explicit H2Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_timeout(socket_.native_handle());
    send_ = [this](const char* d, std::size_t n) { asio::write(socket_, asio::buffer(d, n)); };
    recv_ = [this](char* d, std::size_t n) {
      if (!readable(socket_.native_handle()))
        return -1L;
      boost::system::error_code ec;
      std::size_t got = socket_.read_some(asio::buffer(d, n), ec);
      return ec ? -1L : static_cast<long>(got);
    };
    start();
  }
  // TLS offering "h2"; `alpn` receives the protocol the server chose.
  H2Client(std::uint16_t port, std::string& alpn) : socket_(io_), tls_ctx_(asio::ssl::context::tls_client) {
    tls_ctx_.set_verify_mode(asio::ssl::verify_none);
    const unsigned char protos[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(tls_ctx_.native_handle(), protos, sizeof protos);
    tls_.emplace(io_, tls_ctx_);
    tls_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_timeout(tls_->next_layer().native_handle());
    tls_->handshake(asio::ssl::stream_base::client);
    const unsigned char* sel = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &sel, &len);
    alpn.assign(reinterpret_cast<const char*>(sel), len);
    send_ = [this](const char* d, std::size_t n) { asio::write(*tls_, asio::buffer(d, n)); };
    // Bytes may wait inside the TLS layer, out of sight of a poll: TLS reads wait without a limit.
    recv_ = [this](char* d, std::size_t n) {
      boost::system::error_code ec;
      std::size_t got = tls_->read_some(asio::buffer(d, n), ec);
      return ec ? -1L : static_cast<long>(got);
    };
    start();
  }
  ~H2Client() {
    if (session_ != nullptr)
      nghttp2_session_del(session_);
  }

  // Opens a stream with the request; the body is sent as the server's flow control lets it. Without
  // `end`, the stream stays open after the body, as from a client that never finishes sending.
  std::int32_t submit(std::string method, std::string path, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}, bool end = true) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}};
    for (auto& h : headers)
      fields.push_back(h);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    auto upload = std::make_shared<Upload>(Upload{std::move(body), 0, end});
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* up = static_cast<Upload*>(source->ptr);
      std::size_t n = std::min(length, up->body.size() - up->sent);
      if (n == 0 && !up->end)
        return NGHTTP2_ERR_DEFERRED;
      std::copy_n(up->body.data() + up->sent, n, buf);
      up->sent += n;
      if (up->sent == up->body.size() && up->end)
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    bool has_body = !upload->body.empty() || !end;
    std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
    uploads_[id] = std::move(upload);
    responses_[id];
    flush();
    return id;
  }
  // Closes the sending side of the plain connection (a half-close).
  void finish_sending() {
    flush();
    socket_.shutdown(tcp::socket::shutdown_send);
    sending_closed_ = true;
  }
  // The bytes of the stream's body sent so far.
  std::size_t uploaded(std::int32_t id) const { return uploads_.at(id)->sent; }
  // Reads for the duration (or until the connection ends), answering the server as it goes.
  void pump_for(std::chrono::milliseconds duration) {
    auto saved = read_wait_;
    auto until = std::chrono::steady_clock::now() + duration;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      read_wait_ = left;
      if (!pump())
        break;
    }
    read_wait_ = saved;
  }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }
  // Reads until the stream is closed or the connection ends.
  H2Response wait(std::int32_t id) {
    while (!responses_[id].closed && pump()) {
    }
    return responses_[id];
  }
  // True while the server keeps the connection open.
  bool pump() {
    char buf[16384];
    long n = recv_(buf, sizeof buf);
    if (n <= 0)
      return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
      return false;
    flush();
    return true;
  }
  bool goaway_received() const { return goaway_; }
  // Sends a PING and reads until the server answers it: the server has read every frame sent before.
  void round_trip() {
    const int answered = pings_answered_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    flush();
    while (pings_answered_ == answered && pump()) {
    }
  }

  // How long a read waits for the server before the connection counts as silent.
  void set_read_wait(std::chrono::milliseconds wait) { read_wait_ = wait; }

private:
  static void set_timeout(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool readable(int fd) const {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(read_wait_.count())) > 0;
  }
  void start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
           size_t valuelen, uint8_t, void* self) -> int {
          auto& r = static_cast<H2Client*>(self)->responses_[frame->hd.stream_id];
          std::string n(reinterpret_cast<const char*>(name), namelen);
          std::string v(reinterpret_cast<const char*>(value), valuelen);
          if (n == ":status")
            r.status = std::stoi(v);
          else
            r.headers[n] = v;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) -> int {
          static_cast<H2Client*>(self)->responses_[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t error, void* self) -> int {
          auto& r = static_cast<H2Client*>(self)->responses_[id];
          r.closed = true;
          r.error_code = error;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* self) -> int {
          if (frame->hd.type == NGHTTP2_GOAWAY)
            static_cast<H2Client*>(self)->goaway_ = true;
          if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK))
            ++static_cast<H2Client*>(self)->pings_answered_;
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  void flush() {
    while (true) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0)
        break;
      if (!sending_closed_)
        send_(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  asio::ssl::context tls_ctx_{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::function<void(const char*, std::size_t)> send_;
  std::function<long(char*, std::size_t)> recv_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Response> responses_;
  struct Upload {
    std::string body;
    std::size_t sent = 0;
    bool end = true;
  };
  std::map<std::int32_t, std::shared_ptr<Upload>> uploads_;
  bool goaway_ = false;
  int pings_answered_ = 0;
  bool sending_closed_ = false;
  std::chrono::milliseconds read_wait_{5000};
};

} // namespace qx::http::test
