#pragma once
// What the cloud stores share: reads that stream an object and pick up a broken transfer where it
// stopped (a ranged GET of the same version), and writes that send a small object in one request
// and a larger one in parts, so that memory holds at most one part. A write becomes visible only
// when it is committed whole.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.hpp"
#include "object_store.hpp"

namespace qx::storage::detail {

struct CloudSettings {
  HttpSettings http;
  // Objects up to this size go in one request; larger ones in parts of this size.
  std::size_t part_size = 8 * 1024 * 1024;
};

// The parts of one object being uploaded. Destroying it unfinished discards the parts.
class PartUpload {
public:
  virtual ~PartUpload() = default;
  virtual std::expected<void, StoreError> add(std::span<const std::byte> part) = 0;
  virtual std::expected<void, StoreError> finish() = 0;
};

class CloudStore : public ObjectStore {
public:
  std::expected<std::unique_ptr<ReadStream>, GetError> get(std::string_view path) const override;
  std::expected<std::unique_ptr<ReadStream>, GetError> get_range(std::string_view path, std::uint64_t offset,
                                                                 std::uint64_t length) const override;
  std::expected<std::unique_ptr<WriteStream>, StoreError> put(std::string_view path) const override;

  const HttpClient& client() const { return *client_; }
  std::size_t part_size() const { return settings_.part_size; }

  // The object's address for messages, such as "s3://bucket/key".
  virtual std::string describe(std::string_view key) const = 0;
  // One try at the object's content from the offset on, up to and with the byte `last` when one is
  // given, of the version with the entity tag when one is given.
  virtual HttpResult<std::unique_ptr<HttpBodyReader>> open_at(std::string_view key, std::uint64_t offset,
                                                              std::optional<std::uint64_t> last,
                                                              const std::string* etag) const = 0;
  // Whether a failed read means that there is no such object (rather than no bucket or no access).
  virtual bool is_missing_object(const HttpFailure& failure) const = 0;
  // The store's own words for a failure: the status and the error code and message it answered.
  virtual std::string explain(const HttpFailure& failure) const = 0;
  virtual std::expected<void, StoreError> put_whole(std::string_view key, std::span<const std::byte> bytes) const = 0;
  virtual std::expected<std::unique_ptr<PartUpload>, StoreError> begin_parts(std::string_view key) const = 0;

  // "<what> <object>: <explanation>".
  StoreError failure(std::string_view what, std::string_view key, const HttpFailure& failure) const;

protected:
  CloudStore(std::shared_ptr<HttpClient> client, CloudSettings settings)
      : client_(std::move(client)), settings_(settings) {}

  std::shared_ptr<HttpClient> client_;
  CloudSettings settings_;
};

// Options and variables are texts that go into request headers: no control characters.
std::expected<void, StoreError> check_option_texts(const std::map<std::string, std::string>& options,
                                                   std::span<const std::string_view> known, std::string_view scheme);

std::expected<std::unique_ptr<ObjectStore>, StoreError> make_s3_store(std::string_view scheme, std::string_view bucket,
                                                                      const std::map<std::string, std::string>& options,
                                                                      const EnvLookup& env,
                                                                      const CloudSettings& settings);
std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_azure_store(std::string_view container, const std::map<std::string, std::string>& options, const EnvLookup& env,
                 const CloudSettings& settings);

} // namespace qx::storage::detail
