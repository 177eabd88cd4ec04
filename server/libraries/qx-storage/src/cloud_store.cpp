#include "cloud_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace qx::storage::detail {

namespace {

// "bytes <first>-<last>/<size>": the first byte's offset.
std::optional<std::uint64_t> range_start(const std::string* content_range) {
  if (content_range == nullptr || !content_range->starts_with("bytes "))
    return std::nullopt;
  std::string_view text(*content_range);
  text.remove_prefix(6);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc{} || end == text.data() + text.size() || *end != '-')
    return std::nullopt;
  return first;
}

class CloudReadStream final : public ReadStream {
public:
  CloudReadStream(const CloudStore& store, std::string key, std::unique_ptr<HttpBodyReader> reader, std::uint64_t size)
      : store_(store), key_(std::move(key)), reader_(std::move(reader)), size_(size) {
    if (const std::string* etag = reader_->head().header("etag"))
      etag_ = *etag;
  }

  std::uint64_t size() const override { return size_; }

  std::expected<std::size_t, StoreError> read(std::span<std::byte> buffer) override {
    if (buffer.empty())
      return 0;
    for (int broken = 0;;) {
      if (!reader_) {
        if (offset_ >= size_)
          return 0;
        if (auto reopened = reopen(); !reopened)
          return std::unexpected(std::move(reopened).error());
      }
      std::string why;
      auto n = reader_->read(buffer.first(std::min<std::uint64_t>(buffer.size(), size_ - offset_)));
      if (n && (*n > 0 || offset_ >= size_)) {
        offset_ += *n;
        return *n;
      }
      why = n ? std::string("the answer ended early") : n.error().text;
      // The transfer broke: it goes on from here, with the tries of one call.
      reader_.reset();
      if (++broken >= store_.client().settings().attempts)
        return std::unexpected(StoreError{fmt::format("reading {} failed at byte {} of {}: {} (after {} tries)",
                                                      store_.describe(key_), offset_, size_, why, broken)});
      sleep_for_backoff(store_.client().backoff(broken));
    }
  }

private:
  std::expected<void, StoreError> reopen() {
    const std::string* etag = etag_.empty() ? nullptr : &etag_;
    auto opened = with_retries(store_.client(), [&] { return store_.open_at(key_, offset_, etag); });
    if (!opened)
      return std::unexpected(store_.failure("reading", key_, opened.error()));
    // The rest of the same object, from where the transfer broke.
    const HttpResponse& head = (*opened)->head();
    if (head.status != 206 || range_start(head.header("content-range")) != offset_)
      return std::unexpected(StoreError{fmt::format("reading {} again from byte {}: the store answered {} {}",
                                                    store_.describe(key_), offset_, head.status, head.reason)});
    reader_ = std::move(*opened);
    return {};
  }

  const CloudStore& store_;
  std::string key_;
  std::unique_ptr<HttpBodyReader> reader_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::string etag_;
};

class CloudWriteStream final : public WriteStream {
public:
  CloudWriteStream(const CloudStore& store, std::string key) : store_(store), key_(std::move(key)) {}

  std::expected<void, StoreError> write(std::span<const std::byte> bytes) override {
    const std::size_t part = store_.part_size();
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), part - buffer_.size());
      // Grows by doubling up to one part, never past it.
      if (buffer_.size() + n > buffer_.capacity())
        buffer_.reserve(std::min(part, std::max(buffer_.size() + n, 2 * buffer_.capacity())));
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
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

constexpr std::string_view control_characters("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                              "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
                                              33);

} // namespace

StoreError CloudStore::failure(std::string_view what, std::string_view key, const HttpFailure& failure) const {
  return StoreError{fmt::format("{} {}: {}", what, describe(key), explain(failure))};
}

std::expected<std::unique_ptr<ReadStream>, GetError> CloudStore::get(std::string_view path) const {
  std::string key(path);
  auto opened = with_retries(*client_, [&] { return open_at(key, 0, nullptr); });
  if (!opened)
    return std::unexpected(GetError{is_missing_object(opened.error()), failure("reading", key, opened.error())});
  auto length = (*opened)->content_length();
  if (!length)
    return std::unexpected(
        GetError{false, StoreError{fmt::format("reading {}: the store gave no length", describe(key))}});
  return std::make_unique<CloudReadStream>(*this, std::move(key), std::move(*opened), *length);
}

std::expected<std::unique_ptr<WriteStream>, StoreError> CloudStore::put(std::string_view path) const {
  if (path.empty())
    return std::unexpected(StoreError{"a bucket or container itself is no object"});
  return std::make_unique<CloudWriteStream>(*this, std::string(path));
}

std::expected<void, StoreError> check_option_texts(const std::map<std::string, std::string>& options,
                                                   std::span<const std::string_view> known, std::string_view scheme) {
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

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_cloud_store(std::string_view scheme, std::string_view bucket, const std::map<std::string, std::string>& options,
                 const EnvLookup& env, const CloudSettings& settings) {
  if (scheme == "s3" || scheme == "gs")
    return make_s3_store(scheme, bucket, options, env, settings);
  if (scheme == "az")
    return make_azure_store(bucket, options, env, settings);
  return std::unexpected(StoreError{fmt::format("no store for the scheme {}", scheme)});
}

std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_cloud_store(std::string_view scheme, std::string_view bucket, const std::map<std::string, std::string>& options) {
  return make_cloud_store(scheme, bucket, options, process_env, CloudSettings{});
}

} // namespace qx::storage::detail
