/*
 * Reads and writes objects of a cloud store over HTTP, leaving the requests themselves to the
 * store of each service. Reading opens one answer and streams it; when the transfer breaks, the
 * stream asks for the remaining range and goes on, pinned to the same object by its etag. Writing
 * gathers bytes into parts: an object that never fills one is sent whole at commit, a larger one
 * as a part upload that commit finishes. Streams refer to their store, which must outlive them.
 * The factories at the end check a mount's options and choose the store by the URI's scheme.
 */
#include "cloud_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace qx::storage::detail {

namespace {

// A Content-Range header: "bytes <first>-<last>/<size>", or "bytes */<size>" for a range that the
// object does not reach; a size of "*" is not known.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> size;
};

// Takes the leading digits off the text and leaves the rest for the caller. Without a digit, or
// for a number beyond 64 bits, it returns nullopt and the text stays as it was.
std::optional<std::uint64_t> number_at(std::string_view& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{})
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Strict: a missing header, another unit, a last byte before the first or trailing text gives
// nullopt. A result may still lack first or size, so callers compare or check them before use.
std::optional<ContentRange> content_range(const std::string* header) {
  if (header == nullptr || !header->starts_with("bytes "))
    return std::nullopt;
  std::string_view text(*header);
  text.remove_prefix(6);
  ContentRange out;
  if (text.starts_with('*')) {
    text.remove_prefix(1);
  } else {
    out.first = number_at(text);
    if (!out.first || !text.starts_with('-'))
      return std::nullopt;
    text.remove_prefix(1);
    out.last = number_at(text);
    if (!out.last || *out.last < *out.first)
      return std::nullopt;
  }
  if (!text.starts_with('/'))
    return std::nullopt;
  text.remove_prefix(1);
  if (text == "*")
    return out;
  out.size = number_at(text);
  if (!out.size || !text.empty())
    return std::nullopt;
  return out;
}

// The bytes of an object, or of a part of it, from `base` on.
class CloudReadStream final : public ReadStream {
public:
  // base is where the stream starts in the object and size how many bytes it delivers. Offsets of
  // the stream count from base, so the object's byte is base + offset_.
  struct Part {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::uint64_t object_size = 0;
    // A part is asked for up to its end; the whole object without an end.
    bool ranged = false;
  };

  CloudReadStream(const CloudStore& store, std::string key, std::unique_ptr<HttpBodyReader> reader, Part part)
      : store_(store), key_(std::move(key)), reader_(std::move(reader)), part_(part) {
    // Kept from the first answer for the life of the stream, as reopen() needs it after that
    // reader is gone. Without an etag, later requests carry no condition.
    if (reader_ != nullptr)
      if (const std::string* etag = reader_->head().header("etag"))
        etag_ = *etag;
  }

  std::uint64_t size() const override { return part_.size; }
  std::uint64_t object_size() const override { return part_.object_size; }

  // Returns as soon as some bytes arrived, and 0 only at the end of the part or for an empty
  // buffer. A broken transfer is resumed within the call; offset_ moves only for bytes handed out,
  // so none is skipped or repeated.
  std::expected<std::size_t, StoreError> read(std::span<std::byte> buffer) override {
    if (buffer.empty())
      return 0;
    // Counted per call, so a long object may survive more breaks in total than the limit. With 3
    // attempts, the third broken transfer of one call is the failure.
    for (int broken = 0;;) {
      if (!reader_) {
        // Also keeps reopen() from being called for an empty part, where base + size - 1 would be
        // wrong.
        if (offset_ >= part_.size)
          return 0;
        if (auto reopened = reopen(); !reopened)
          return std::unexpected(std::move(reopened).error());
      }
      std::string why;
      // Never reads past the part, since an answer may hold more: the one byte asked for an empty
      // part, or a whole object sent in place of its start.
      auto n = reader_->read(buffer.first(std::min<std::uint64_t>(buffer.size(), part_.size - offset_)));
      // A read of 0 bytes is the end only once the whole part was delivered. Before that the
      // connection closed early, which would otherwise pass for a shorter object.
      if (n && (*n > 0 || offset_ >= part_.size)) {
        offset_ += *n;
        return *n;
      }
      why = n ? std::string("the answer ended early") : n.error().text;
      // The transfer broke: it goes on from here, with the tries of one call.
      reader_.reset();
      if (++broken >= store_.client().settings().attempts)
        return std::unexpected(
            StoreError{fmt::format("reading {} failed at byte {} of {}: {} (after {} tries)", store_.describe(key_),
                                   part_.base + offset_, part_.base + part_.size, why, broken)});
      sleep_for_backoff(store_.client().backoff(broken));
    }
  }

private:
  // Asks for what is left. For a part with base 100 and size 50 of which 20 bytes were delivered,
  // that is 120 to 149.
  std::expected<void, StoreError> reopen() {
    const std::string* etag = etag_.empty() ? nullptr : &etag_;
    const std::uint64_t at = part_.base + offset_;
    const std::optional<std::uint64_t> last =
        part_.ranged ? std::optional<std::uint64_t>(part_.base + part_.size - 1) : std::nullopt;
    auto opened = with_retries(store_.client(), [&] { return store_.open_at(key_, at, last, etag); });
    if (!opened)
      return std::unexpected(store_.failure("reading", key_, opened.error()));
    // The rest of the same object, from where the transfer broke.
    const HttpResponse& head = (*opened)->head();
    auto range = content_range(head.header("content-range"));
    // Once bytes were delivered, a 200 would start the object over and repeat them, so only a
    // partial answer that begins exactly at this byte is taken. A range without a first byte
    // compares unequal too.
    if (head.status != 206 || !range || range->first != at)
      return std::unexpected(StoreError{fmt::format("reading {} again from byte {}: the store answered {} {}",
                                                    store_.describe(key_), at, head.status, head.reason)});
    reader_ = std::move(*opened);
    return {};
  }

  const CloudStore& store_;
  std::string key_;
  std::unique_ptr<HttpBodyReader> reader_;
  Part part_;
  std::uint64_t offset_ = 0;
  std::string etag_;
};

// Holds at most one part in memory. The upload begins with the first full part, and only commit()
// makes the object visible: a stream destroyed earlier never calls finish().
class CloudWriteStream final : public WriteStream {
public:
  CloudWriteStream(const CloudStore& store, std::string key) : store_(store), key_(std::move(key)) {}

  std::expected<void, StoreError> write(std::span<const std::byte> bytes) override {
    const std::size_t part = store_.part_size();
    // With a part of 8 bytes and 5 buffered, 10 new bytes are split into 3, which complete and
    // send a part, and 7, which stay in the buffer.
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), part - buffer_.size());
      // Grows by doubling up to one part, never past it.
      if (buffer_.size() + n > buffer_.capacity())
        buffer_.reserve(std::min(part, std::max(buffer_.size() + n, 2 * buffer_.capacity())));
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      // A full buffer is sent at once, so an object of exactly one part already goes through the
      // part upload, and commit() then finds the buffer empty.
      if (buffer_.size() == part) {
        if (!upload_) {
          auto begun = store_.begin_parts(key_);
          if (!begun)
            return std::unexpected(std::move(begun).error());
          upload_ = std::move(*begun);
        }
        if (auto added = upload_->add(buffer_); !added)
          return added;
        buffer_.clear();
      }
    }
    return {};
  }

  std::expected<void, StoreError> commit() override {
    // Covers the object without bytes as well, which is stored as an empty one.
    if (!upload_)
      return store_.put_whole(key_, buffer_);
    if (!buffer_.empty())
      if (auto added = upload_->add(buffer_); !added)
        return added;
    buffer_.clear();
    return upload_->finish();
  }

private:
  const CloudStore& store_;
  std::string key_;
  std::vector<std::byte> buffer_;
  std::unique_ptr<PartUpload> upload_;
};

// The length is given because the text begins with a zero byte, at which a view made from the bare
// literal would end. It counts the 32 codes below the blank and 0x7f.
constexpr std::string_view control_characters("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                              "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
                                              33);

} // namespace

StoreError CloudStore::failure(std::string_view what, std::string_view key, const HttpFailure& failure) const {
  return StoreError{fmt::format("{} {}: {}", what, describe(key), explain(failure))};
}

// The retries cover only the opening; breaks during the transfer are the stream's to handle. A
// failure is marked as missing only when the store's own is_missing_object() says so.
std::expected<std::unique_ptr<ReadStream>, GetError> CloudStore::get(std::string_view path) const {
  std::string key(path);
  auto opened = with_retries(*client_, [&] { return open_at(key, 0, std::nullopt, nullptr); });
  if (!opened)
    return std::unexpected(GetError{is_missing_object(opened.error()), failure("reading", key, opened.error())});
  // The length is needed: without it the stream could not tell the object's end from a connection
  // that closed early.
  auto length = (*opened)->content_length();
  if (!length)
    return std::unexpected(
        GetError{false, StoreError{fmt::format("reading {}: the store gave no length", describe(key))}});
  return std::make_unique<CloudReadStream>(*this, std::move(key), std::move(*opened),
                                           CloudReadStream::Part{.base = 0, .size = *length, .object_size = *length});
}

// Fills the part from what the store answered, not from what was asked, since the object may end
// first.
std::expected<std::unique_ptr<ReadStream>, GetError> CloudStore::get_range(std::string_view path, std::uint64_t offset,
                                                                           std::uint64_t length) const {
  std::string key(path);
  auto refused = [&](std::string why) { return std::unexpected(GetError{false, StoreError{std::move(why)}}); };
  // A part of no byte is asked for as one byte: the answer still tells the object's size.
  const std::uint64_t asked = std::min(std::max<std::uint64_t>(length, 1), UINT64_MAX - offset);
  // The range is inclusive. Offset 10 and length 0 ask for byte 10 alone; a length of UINT64_MAX
  // is cut so that the sum does not wrap.
  const std::uint64_t last = offset + asked - 1;
  auto opened = with_retries(*client_, [&] { return open_at(key, offset, last, nullptr); });
  if (!opened)
    return std::unexpected(GetError{is_missing_object(opened.error()), failure("reading", key, opened.error())});
  const HttpResponse& head = (*opened)->head();
  CloudReadStream::Part part{.base = offset, .ranged = true};
  if (head.status == 206) {
    auto range = content_range(head.header("content-range"));
    if (!range || range->first != offset || !range->size)
      return refused(fmt::format("reading {} from byte {}: the store answered another range ({})", describe(key),
                                 offset, head.header("content-range") ? *head.header("content-range") : "none"));
    part.object_size = *range->size;
    // For 500 bytes from 900 of an object of 1000, the answer is 900 to 999 and the part has 100
    // bytes. For a length of 0 the part stays empty although one byte was sent.
    part.size = std::min(length, *range->last - *range->first + 1);
  } else if (head.status == 200 && offset == 0 && (*opened)->content_length()) {
    // The whole object, from its first byte: its start is the part.
    part.object_size = *(*opened)->content_length();
    part.size = std::min(length, part.object_size);
  } else {
    return refused(fmt::format("reading {} from byte {}: the store answered {} {} and not the part asked for",
                               describe(key), offset, head.status, head.reason));
  }
  return std::make_unique<CloudReadStream>(*this, std::move(key), std::move(*opened), part);
}

// Contacts nothing yet: the first request goes out when a part is full or at commit.
std::expected<std::unique_ptr<WriteStream>, StoreError> CloudStore::put(std::string_view path) const {
  if (path.empty())
    return std::unexpected(StoreError{"a bucket or container itself is no object"});
  return std::make_unique<CloudWriteStream>(*this, std::string(path));
}

std::expected<void, StoreError> check_option_texts(const std::map<std::string, std::string>& options,
                                                   std::span<const std::string_view> known, std::string_view scheme) {
  // Stops at the first bad option in name order. Values end up in request lines and headers, where
  // a line break would end the line.
  for (const auto& [name, value] : options) {
    if (std::ranges::find(known, name) == known.end())
      return std::unexpected(StoreError{
          fmt::format("unknown option {:?} for a {} mount; known: {}", name, scheme, fmt::join(known, ", "))});
    // The value is not repeated: it may be a secret.
    if (value.find_first_of(control_characters) != std::string::npos)
      return std::unexpected(StoreError{fmt::format("option {:?} holds a control character", name)});
  }
  return {};
}

// Copied at once, as a later change of the environment may invalidate the pointer. A variable that
// is set but empty comes back as an empty text, not as nullopt.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_cloud_store(std::string_view scheme, std::string_view bucket, const std::map<std::string, std::string>& options,
                 const EnvLookup& env, const CloudSettings& settings) {
  // One store serves both schemes and is told which one it stands for.
  if (scheme == "s3" || scheme == "gs")
    return make_s3_store(scheme, bucket, options, env, settings);
  if (scheme == "az")
    return make_azure_store(bucket, options, env, settings);
  return std::unexpected(StoreError{fmt::format("no store for the scheme {}", scheme)});
}

// The form for normal use, with the process environment and default settings; the other one lets
// the caller supply both.
std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_cloud_store(std::string_view scheme, std::string_view bucket, const std::map<std::string, std::string>& options) {
  return make_cloud_store(scheme, bucket, options, process_env, CloudSettings{});
}

} // namespace qx::storage::detail
