/*
 * Implements lookup and editing of header fields, the splitting of a request target, the two
 * ready-made responses and the bounded reading of a request body. Lookups scan small vectors in
 * order and give views into the stored strings, so a view lasts only while its owner stays
 * unchanged. The body is the one part that suspends: it pulls pieces from the stream and checks
 * the size after each.
 */
#include "qx/http/http.hpp"

#include <algorithm>
#include <array>

namespace qx::http {

namespace {
// Folds ASCII letters only, independent of locale. The size test comes first because std::equal
// reads as many characters of `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Serves both directions. Other has no entry, so each lookup falls through to its own default.
constexpr std::array<std::pair<Method, std::string_view>, 9> method_names{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Patch, "PATCH"},
    {Method::Connect, "CONNECT"},
    {Method::Trace, "TRACE"},
}};
} // namespace

std::string_view method_name(Method method) {
  for (auto [m, name] : method_names)
    if (m == method)
      return name;
  return "OTHER";
}

// Matches case exactly: "get" gives Other.
Method parse_method(std::string_view token) {
  for (auto [m, name] : method_names)
    if (name == token)
      return m;
  return Method::Other;
}

std::string_view version_name(HttpVersion version) {
  switch (version) {
  case HttpVersion::Http10: return "HTTP/1.0";
  case HttpVersion::Http11: return "HTTP/1.1";
  case HttpVersion::Http2: return "HTTP/2.0";
  }
  return "HTTP/1.1";
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name))
      return std::string_view(v);
  return std::nullopt;
}

// The field moves to the end of the order. `name` must not view a name stored in these headers, as
// erase runs before it is copied.
void Headers::set(std::string_view name, std::string value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (n == name)
      return std::string_view(v);
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Without the test, npos + 1 would wrap to 0 and give the whole target. Only the first "?"
  // splits: "/a?b=1?c" gives "b=1?c".
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::shared_ptr<objects::ByteStream> RequestBody::stream() const {
  return stream_ ? stream_ : objects::memory_stream({});
}

std::optional<std::uint64_t> RequestBody::announced_length() const {
  return stream_ ? stream_->announced_length() : std::optional<std::uint64_t>(0);
}

boost::asio::awaitable<std::expected<std::string, BodyReadError>> RequestBody::read_all(std::size_t limit) const {
  std::string body;
  if (!stream_)
    co_return body;
  const std::optional<std::uint64_t> announced = stream_->announced_length();
  // Checked before the cast and the sum below, so a huge announced length never sizes an
  // allocation.
  if (announced && *announced > limit)
    co_return std::unexpected(BodyReadError{.too_long = true, .message = {}});
  // Room for the body and one byte more, which tells a body longer than the limit (or than it
  // announced) from one that ends there.
  const std::size_t room = (announced ? static_cast<std::size_t>(*announced) : limit) + 1;
  // Until the first bytes come, the body has a small piece: a client can start many requests and
  // give them up (reset the streams, leave) before sending any, each reader holding only that. Then
  // a known length is allocated once, and an unknown one grows by doubling, up to pieces of 64 KiB.
  constexpr std::size_t first_piece = 1024;
  constexpr std::size_t piece = 64 * 1024;
  while (true) {
    const std::size_t at = body.size();
    if (at > 0 && announced)
      body.reserve(room);
    const std::size_t next = at == 0 ? first_piece : std::min(piece, announced ? room : at);
    // `room` exceeds `at` here, since a full body has returned below; the buffer is never empty,
    // and a read of 0 bytes can only mean the end.
    body.resize(at + std::min(next, room - at));
    auto n = co_await stream_->read_some(std::span<char>(body.data() + at, body.size() - at));
    if (!n)
      co_return std::unexpected(
          BodyReadError{.too_long = false, .message = std::move(n.error().message), .abandoned = n.error().abandoned});
    // Cuts off the part of the piece that the read left unfilled.
    body.resize(at + *n);
    if (*n == 0)
      co_return body;
    // Must precede the next test: with limit 10 and no announced length, 11 bytes also fill
    // `room`, but are too long. With 5 announced, `room` is 6, and a sixth byte passes here and
    // fails below.
    if (body.size() > limit)
      co_return std::unexpected(BodyReadError{.too_long = true, .message = {}});
    if (body.size() == room)
      co_return std::unexpected(BodyReadError{.too_long = false, .message = "the body is longer than announced"});
  }
}

Response Response::text(std::uint16_t status, std::string body) {
  Response r{.status = status, .headers = {}, .body = std::move(body)};
  r.headers.add("content-type", "text/plain; charset=utf-8");
  return r;
}

Response Response::json(std::uint16_t status, std::string body) {
  Response r{.status = status, .headers = {}, .body = std::move(body)};
  r.headers.add("content-type", "application/json");
  return r;
}

} // namespace qx::http
