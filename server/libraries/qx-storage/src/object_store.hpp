#pragma once
// The backends behind the mounts. Paths here are object-store paths: elements joined by "/", no
// leading slash, already validated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qx/storage/error.hpp"

namespace qx::storage::detail {

class ReadStream {
public:
  virtual ~ReadStream() = default;
  virtual std::uint64_t size() const = 0;
  // The size of the whole object; more than size() for a part of it.
  virtual std::uint64_t object_size() const { return size(); }
  // Up to buffer.size() bytes; 0 at the end.
  virtual std::expected<std::size_t, StoreError> read(std::span<std::byte> buffer) = 0;
  // Whether send_to() works: the bytes are a file's, which the kernel can copy into a socket itself.
  virtual bool sends_to_sockets() const { return false; }
  // Up to `most` of the bytes left, into a socket that does not block, read no further than it
  // takes; 0 once the socket takes nothing more for now. The object ending first fails.
  virtual std::expected<std::size_t, StoreError> send_to(int socket, std::size_t most);
};

// Nothing is visible under the path until commit succeeds; destroying an uncommitted stream
// discards what was written.
class WriteStream {
public:
  virtual ~WriteStream() = default;
  virtual std::expected<void, StoreError> write(std::span<const std::byte> bytes) = 0;
  virtual std::expected<void, StoreError> commit() = 0;
};

struct GetError {
  bool not_found;
  StoreError error;
};

class ObjectStore {
public:
  virtual ~ObjectStore() = default;
  virtual std::expected<std::unique_ptr<ReadStream>, GetError> get(std::string_view path) const = 0;
  // The `length` bytes from `offset` on, fewer where the object ends first; the offset must lie
  // inside the object.
  virtual std::expected<std::unique_ptr<ReadStream>, GetError> get_range(std::string_view path, std::uint64_t offset,
                                                                         std::uint64_t length) const = 0;
  virtual std::expected<std::unique_ptr<WriteStream>, StoreError> put(std::string_view path) const = 0;
};

// Objects are files below the file-system root: the store path a/b is the file /a/b.
std::unique_ptr<ObjectStore> make_local_store();

// The value of an environment variable, if set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct CloudSettings;
// The client of an "s3", "gs" or "az" bucket or container, from the mount's options and the cloud's
// standard environment variables. Nothing is contacted yet.
std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_cloud_store(std::string_view scheme, std::string_view bucket, const std::map<std::string, std::string>& options,
                 const EnvLookup& env, const CloudSettings& settings);
std::expected<std::unique_ptr<ObjectStore>, StoreError>
make_cloud_store(std::string_view scheme, std::string_view bucket, const std::map<std::string, std::string>& options);

} // namespace qx::storage::detail
