#include <algorithm>
#include <optional>
#include <string>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "qx/http/layers.hpp"

namespace qx::http {

namespace asio = boost::asio;

namespace {

// In the order that wins between equal weights: the stronger codings first.
enum class Coding { Zstd, Br, Gzip, Deflate };

std::string_view coding_name(Coding c) {
  switch (c) {
  case Coding::Zstd: return "zstd";
  case Coding::Br: return "br";
  case Coding::Gzip: return "gzip";
  case Coding::Deflate: return "deflate";
  }
  return "identity";
}

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The coding the request accepts with the highest weight; none when it accepts none of ours.
std::optional<Coding> chosen_coding(std::string_view accept) {
  std::optional<Coding> best;
  double best_q = 0;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    auto semi = item.find(';');
    std::string name = lower_trimmed(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string param = lower_trimmed(item.substr(semi + 1));
      if (!param.starts_with("q="))
        continue;
      try {
        q = std::stod(param.substr(2));
      } catch (const std::exception&) {
        continue;
      }
    }
    std::optional<Coding> coding;
    if (name == "zstd")
      coding = Coding::Zstd;
    else if (name == "br")
      coding = Coding::Br;
    else if (name == "gzip" || name == "x-gzip")
      coding = Coding::Gzip;
    else if (name == "deflate")
      coding = Coding::Deflate;
    if (!coding || q <= 0 || q > 1)
      continue;
    if (!best || q > best_q || (q == best_q && *coding < *best)) {
      best = coding;
      best_q = q;
    }
  }
  return best;
}

bool compressible(const Response& response) {
  if (!response.may_compress || response.body.size() < 32 || response.headers.contains("content-encoding") ||
      response.headers.contains("content-range"))
    return false;
  std::string type = lower_trimmed(response.headers.get("content-type").value_or(""));
  if (type.starts_with("application/grpc") || type.starts_with("text/event-stream"))
    return false;
  return !type.starts_with("image/") || type.starts_with("image/svg+xml");
}

std::optional<std::string> zlib_compress(const std::string& in, bool gzip) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? std::optional(std::move(out)) : std::nullopt;
}

std::optional<std::string> compress(Coding coding, const std::string& in) {
  switch (coding) {
  case Coding::Zstd: {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n))
      return std::nullopt;
    out.resize(n);
    return out;
  }
  case Coding::Br: {
    std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(n == 0 ? in.size() + 1024 : n, '\0');
    n = out.size();
    if (!BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
      return std::nullopt;
    out.resize(n);
    return out;
  }
  case Coding::Gzip: return zlib_compress(in, true);
  case Coding::Deflate: return zlib_compress(in, false);
  }
  return std::nullopt;
}

// The answer, compressed when it is worth it.
asio::awaitable<Response> compressed(asio::awaitable<Response> answer, Coding coding) {
  Response response = co_await std::move(answer);
  if (!compressible(response))
    co_return response;
  auto packed = compress(coding, response.body);
  if (!packed)
    co_return response;
  response.body = std::move(*packed);
  response.headers.erase("content-length");
  response.headers.add("content-encoding", std::string(coding_name(coding)));
  response.headers.add("vary", "accept-encoding");
  co_return response;
}

} // namespace

Layer compression_layer() {
  return [](Handler inner) -> Handler {
    // Not a coroutine itself: a request that accepts none of the codings goes straight through.
    return [inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      std::optional<Coding> coding;
      if (auto accept = request.headers.get("accept-encoding"))
        coding = chosen_coding(*accept);
      if (!coding)
        return inner(request);
      return compressed(inner(request), *coding);
    };
  };
}

Handler with_public_router_layers(Handler router, std::chrono::seconds request_timeout) {
  return compression_layer()(with_router_layers(std::move(router), request_timeout));
}

} // namespace qx::http
