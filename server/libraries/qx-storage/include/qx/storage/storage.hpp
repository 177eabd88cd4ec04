#pragma once
// The storage service: resolves every SPath to its mount and reads and writes the objects.
// Calls are synchronous file or network work; run them off the I/O threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/storage/error.hpp"
#include "qx/storage/mount.hpp"
#include "qx/storage/path.hpp"

namespace qx::storage {

namespace detail {
class ReadStream;
class WriteStream;
} // namespace detail

// The content of an object, read in chunks.
class ObjectReader {
public:
  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) noexcept;
  ~ObjectReader();

  // The object's size when it was opened; for a part of an object, the part's.
  std::uint64_t size() const;
  // The whole object's size.
  std::uint64_t object_size() const;
  // Reads up to buffer.size() bytes; 0 at the end. A failure is `StreamError`.
  StorageResult<std::size_t> read(std::span<std::byte> buffer);
  // Whether send_to() works: a local file, which the kernel copies into a socket from its page cache.
  bool sends_to_sockets() const;
  // Up to `most` of the bytes left, into a socket that does not block (sendfile), continuing from
  // where reading stands; 0 once the socket takes nothing more for now. The object ending before
  // `most` bytes fails, as does a socket the peer closed. Blocks on the disk: run it off the I/O threads.
  StorageResult<std::size_t> send_to(int socket, std::size_t most);

private:
  friend class Storage;
  explicit ObjectReader(std::unique_ptr<detail::ReadStream> stream);
  std::unique_ptr<detail::ReadStream> stream_;
};

// An object being written. Nothing is visible under its path until `commit` succeeds; dropping
// the writer, or any failure, discards what was written and leaves an older object untouched.
class ObjectWriter {
public:
  ObjectWriter(ObjectWriter&&) noexcept;
  ObjectWriter& operator=(ObjectWriter&&) noexcept;
  ~ObjectWriter();

  const SPath& path() const { return path_; }
  StorageResult<void> write(std::span<const std::byte> bytes);
  // Stores the object, replacing an older one at the same path.
  StorageResult<void> commit();

private:
  friend class Storage;
  ObjectWriter(SPath path, std::unique_ptr<detail::WriteStream> stream);
  StorageResult<void> failed(StoreError error);

  SPath path_;
  std::unique_ptr<detail::WriteStream> stream_;
  bool committed_ = false;
};

// The absolute URI of an object and the mount it lives in.
struct ExternalUri {
  std::string uri;
  std::reference_wrapper<const Mount> mount;
};

class Storage {
public:
  // Validates every definition, requires a root mount and unique ids and paths, then creates the
  // mounts in order.
  static StorageResult<Storage> create(std::span<const MountDef> defs);

  Storage(Storage&&) noexcept;
  Storage& operator=(Storage&&) noexcept;
  ~Storage();

  // The mounts keyed by their joined path ("" for the root mount).
  const std::map<std::string, Mount, std::less<>>& mounts() const { return mounts_; }

  // The deepest mount whose path is a prefix of the path, element by element; never fails, since
  // the root mount holds every path.
  const Mount& mount_of(const SPath& path) const;
  StorageResult<ExternalUri> to_external_uri(const SPath& path) const;

  // Starts writing the object at the path chunk by chunk.
  StorageResult<ObjectWriter> open_write(const SPath& path) const;
  // Opens the object at the path; `NotFound` when there is none.
  StorageResult<ObjectReader> read_stream(const SPath& path) const;
  // Opens the `length` bytes of the object at the path from `offset` on, fewer where the object ends
  // first; `NotFound` when there is none, and a failure when the offset is not inside the object. The
  // reader tells the whole object's size too.
  StorageResult<ObjectReader> read_range(const SPath& path, std::uint64_t offset, std::uint64_t length) const;

private:
  explicit Storage(std::map<std::string, Mount, std::less<>> mounts);
  static ObjectReader reader_of(std::unique_ptr<detail::ReadStream> stream);
  std::map<std::string, Mount, std::less<>> mounts_;
};

} // namespace qx::storage
