/*
 * Picks a content coding from the request's accept-encoding header and codes the answer with it.
 * The header is parsed before the inner handler is called; without a usable coding the handler's
 * awaitable is returned as it is. Otherwise the finished answer is checked for being worth
 * compressing. A body held in memory is then packed in one call, while a streamed one is wrapped
 * so that each read pulls, codes and hands out the next piece. If the one-call form fails, the
 * plain answer goes out; a failure inside a stream can only surface as a read error, because the
 * headers already name the coding.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "qx/http/layers.hpp"
#include "qx/objects/byte_stream.hpp"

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

// Strips spaces and tabs only and lowers ASCII letters only, so the result does not depend on the
// locale: " GZip\t" becomes "gzip".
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
  // Takes one comma-separated item per round. For "gzip;q=0.5, br", gzip is kept with 0.5, then
  // br, which has no weight and so counts as 1, replaces it.
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    // The last item leaves an empty view, which ends the loop. This must move on before the
    // `continue`s below, or a skipped item would be read forever.
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    auto semi = item.find(';');
    std::string name = lower_trimmed(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string param = lower_trimmed(item.substr(semi + 1));
      // An item whose first parameter is not a weight is passed over entirely, not counted with
      // weight 1.
      if (!param.starts_with("q="))
        continue;
      try {
        q = std::stod(param.substr(2));
      } catch (const std::exception&) {
        // `std::stod` throws for text that is no number and for one out of range; such an item is
        // ignored and the rest of the header still counts.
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
    // A weight of 0 is the client's refusal of that coding. Names outside the table above, "*" and
    // "identity" among them, end here too.
    if (!coding || q <= 0 || q > 1)
      continue;
    // The enum's declaration order breaks ties, so "gzip, br" and "br, gzip" both give br.
    // Reordering the enumerators changes which coding is sent.
    if (!best || q > best_q || (q == best_q && *coding < *best)) {
      best = coding;
      best_q = q;
    }
  }
  return best;
}

// Only an answer whose size is known and below 32 bytes is too small: a stream of unknown length is
// compressed as it goes.
bool compressible(const Response& response) {
  // A body that is already coded would be coded twice, and a content-range counts bytes of the
  // body as it stands, which compressing would falsify.
  if (!response.may_compress || response.headers.contains("content-encoding") ||
      response.headers.contains("content-range"))
    return false;
  const std::optional<std::uint64_t> size = response.body_stream ? response.body_stream->announced_length()
                                                                 : std::optional<std::uint64_t>(response.body.size());
  if (size && *size < 32)
    return false;
  // A missing content type becomes an empty string, which passes the checks below, so such a body
  // is compressed.
  std::string type = lower_trimmed(response.headers.get("content-type").value_or(""));
  if (type.starts_with("application/grpc") || type.starts_with("text/event-stream"))
    return false;
  // Image formats mostly carry their own compression; SVG is text and shrinks well. Matching by
  // prefix lets parameters such as a charset follow the type.
  return !type.starts_with("image/") || type.starts_with("image/svg+xml");
}

std::optional<std::string> zlib_compress(const std::string& in, bool gzip) {
  // Zeroing leaves the allocator fields null, which makes zlib use its default ones.
  z_stream z{};
  // A window of 15 gives the zlib wrapper that HTTP calls "deflate"; adding 16 makes zlib write a
  // gzip header and trailer instead.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // `deflateBound` gives room for the worst case, so that a single `deflate` call with `Z_FINISH`
  // can complete the output.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Anything but `Z_STREAM_END` means the output is incomplete. The state is released above in
  // either case.
  return rc == Z_STREAM_END ? std::optional(std::move(out)) : std::nullopt;
}

// Codes a whole body in one call. An empty result tells `compressed` to send the plain body.
std::optional<std::string> compress(Coding coding, const std::string& in) {
  switch (coding) {
  case Coding::Zstd: {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    // zstd reports errors through the same value as the size, so it must be tested before it is
    // used as a length.
    if (ZSTD_isError(n))
      return std::nullopt;
    out.resize(n);
    return out;
  }
  case Coding::Br: {
    std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
    // The size function returns 0 when the bound does not fit its type; the input size plus 1024
    // is tried then, and the encoder fails if that is too small.
    std::string out(n == 0 ? in.size() + 1024 : n, '\0');
    // `n` goes in as the buffer's capacity and comes back as the number of bytes written.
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

// One coding's encoder over a stream: each piece given comes out whole (flushed), so a body that
// trickles in (a log that is followed) reaches its reader as it comes.
class StreamEncoder {
public:
  // Sets up only the state of the chosen coding. Failure is kept in `ok_` rather than thrown, and
  // every `code` call then returns false.
  explicit StreamEncoder(Coding coding) : coding_(coding) {
    switch (coding_) {
    case Coding::Zstd:
      zstd_ = ZSTD_createCCtx();
      ok_ = zstd_ != nullptr;
      break;
    case Coding::Br:
      brotli_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      ok_ = brotli_ != nullptr;
      break;
    case Coding::Gzip:
    case Coding::Deflate:
      ok_ = deflateInit2(&zlib_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, coding_ == Coding::Gzip ? 15 + 16 : 15, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
      zlib_open_ = ok_;
      break;
    }
    // Brotli takes parameters only before encoding starts, so the quality is set here; it is the
    // one `compress` uses.
    if (ok_ && coding_ == Coding::Br)
      BrotliEncoderSetParameter(brotli_, BROTLI_PARAM_QUALITY, 4);
  }
  // The object owns raw library states that a copy would free a second time, and zlib's state also
  // points back at its `z_stream`, so the object must stay in place.
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;
  ~StreamEncoder() {
    if (zstd_ != nullptr)
      ZSTD_freeCCtx(zstd_);
    if (brotli_ != nullptr)
      BrotliEncoderDestroyInstance(brotli_);
    if (zlib_open_)
      deflateEnd(&zlib_);
  }

  // The coded form of `in` appended to `out`; with `last`, the coding's end too. False on failure.
  bool code(std::string_view in, bool last, std::string& out) {
    if (!ok_)
      return false;
    std::array<char, 16 * 1024> chunk;
    switch (coding_) {
    case Coding::Zstd: {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_flush;
      while (true) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        const std::size_t left = ZSTD_compressStream2(zstd_, &output, &input, mode);
        if (ZSTD_isError(left))
          return false;
        out.append(chunk.data(), output.pos);
        // The return value is what zstd still holds back. Only 0 with all input taken means the
        // flush or the frame's end is complete; otherwise another chunk is needed.
        if (left == 0 && input.pos == input.size)
          return true;
      }
    }
    case Coding::Br: {
      std::size_t in_left = in.size();
      const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
      while (true) {
        std::size_t out_left = chunk.size();
        auto* next_out = reinterpret_cast<std::uint8_t*>(chunk.data());
        if (!BrotliEncoderCompressStream(brotli_, op, &in_left, &next_in, &out_left, &next_out, nullptr))
          return false;
        out.append(chunk.data(), chunk.size() - out_left);
        // A flush is complete when no output is pending, but the end only when the encoder reports
        // the stream finished.
        const bool done = last ? BrotliEncoderIsFinished(brotli_) : !BrotliEncoderHasMoreOutput(brotli_);
        if (in_left == 0 && done)
          return true;
      }
    }
    case Coding::Gzip:
    case Coding::Deflate: {
      zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zlib_.avail_in = static_cast<uInt>(in.size());
      const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
      while (true) {
        zlib_.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zlib_.avail_out = static_cast<uInt>(chunk.size());
        const int rc = deflate(&zlib_, flush);
        // `Z_BUF_ERROR` only says that no progress was possible. It comes up when the round before
        // filled the chunk exactly and nothing was left to write.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          return false;
        out.append(chunk.data(), chunk.size() - zlib_.avail_out);
        // When flushing, a full chunk may hide more output, so the loop goes on until one comes
        // back with room to spare.
        if (last ? rc == Z_STREAM_END : (zlib_.avail_in == 0 && zlib_.avail_out != 0))
          return true;
      }
    }
    }
    return false;
  }

private:
  Coding coding_;
  bool ok_ = false;
  ZSTD_CCtx* zstd_ = nullptr;
  BrotliEncoderState* brotli_ = nullptr;
  z_stream zlib_{};
  // Set only after `deflateInit2` succeeded, so that the destructor never ends a state that was
  // not opened.
  bool zlib_open_ = false;
};

// A streamed body coded as it is read; its length is not known ahead.
class CodedStream final : public objects::ByteStream {
public:
  CodedStream(std::shared_ptr<objects::ByteStream> inner, Coding coding) : inner_(std::move(inner)), encoder_(coding) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> buffer) override {
    // Loops because returning 0 bytes before the end would look like the end of the stream, should
    // a piece yield no output.
    while (at_ == coded_.size() && !ended_) {
      coded_.clear();
      at_ = 0;
      auto n = co_await inner_->read_some(std::span<char>(plain_));
      if (!n)
        co_return std::unexpected(std::move(n).error());
      // A read of 0 bytes is the inner stream's end. The encoder is still called with that empty
      // piece, to write the coding's closing bytes.
      ended_ = *n == 0;
      if (!encoder_.code(std::string_view(plain_.data(), *n), ended_, coded_))
        co_return std::unexpected(objects::StreamError{"the answer could not be compressed", false});
    }
    // Hands out what fits and keeps the rest: with 100 coded bytes and a buffer of 60, this read
    // gives 60 and the next 40, without touching the inner stream. Once ended and drained, it
    // gives 0.
    const std::size_t n = std::min(buffer.size(), coded_.size() - at_);
    std::copy_n(coded_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }

private:
  std::shared_ptr<objects::ByteStream> inner_;
  StreamEncoder encoder_;
  std::array<char, 64 * 1024> plain_{};
  std::string coded_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// The answer, compressed when it is worth it.
asio::awaitable<Response> compressed(asio::awaitable<Response> answer, Coding coding) {
  Response response = co_await std::move(answer);
  if (!compressible(response))
    co_return response;
  if (response.body_stream) {
    response.body_stream = std::make_shared<CodedStream>(std::move(response.body_stream), coding);
    // The old length counted plain bytes, and the coded length is unknown until the stream has
    // been read.
    response.headers.erase("content-length");
    response.headers.add("content-encoding", std::string(coding_name(coding)));
    response.headers.add("vary", "accept-encoding");
    co_return response;
  }
  auto packed = compress(coding, response.body);
  // The headers are still untouched here, so the plain answer goes out consistent.
  if (!packed)
    co_return response;
  response.body = std::move(*packed);
  response.headers.erase("content-length");
  response.headers.add("content-encoding", std::string(coding_name(coding)));
  // Tells caches that the body depends on the request's accept-encoding, so a coded copy is not
  // served to a client that cannot read it.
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

// Compression is the outermost layer, so the request time-out and the traced latency end before a
// body is compressed or its stream is read.
Handler with_public_router_layers(Handler router, std::chrono::seconds request_timeout) {
  return compression_layer()(with_router_layers(std::move(router), request_timeout));
}

} // namespace qx::http
