#include "qx/storage/storage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

#include "object_store.hpp"

namespace qx::storage {

namespace {

constexpr std::string_view storage_target = "qx_storage::storage";
constexpr std::string_view mount_target = "qx_storage::mount";

spdlog::logger& storage_log() { return common::log_target(storage_target); }
spdlog::logger& mount_log() { return common::log_target(mount_target); }

// Logs a failure at warning level and hands it back.
template <class T> StorageResult<T> warn_on_failure(std::string_view op, const SPath& path, StorageResult<T> r) {
  if (!r)
    storage_log().warn("{}({}) error: {}", op, path, r.error().message());
  return r;
}

} // namespace

// ---- ObjectReader ----

ObjectReader::ObjectReader(std::unique_ptr<detail::ReadStream> stream) : stream_(std::move(stream)) {}
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader& ObjectReader::operator=(ObjectReader&&) noexcept = default;
ObjectReader::~ObjectReader() = default;

std::uint64_t ObjectReader::size() const { return stream_->size(); }
std::uint64_t ObjectReader::object_size() const { return stream_->object_size(); }

StorageResult<std::size_t> ObjectReader::read(std::span<std::byte> buffer) {
  auto n = stream_->read(buffer);
  if (!n)
    return std::unexpected(StorageError::StreamError{std::move(n).error()});
  return *n;
}

bool ObjectReader::sends_to_sockets() const { return stream_->sends_to_sockets(); }

StorageResult<std::size_t> ObjectReader::send_to(int socket, std::size_t most) {
  auto n = stream_->send_to(socket, most);
  if (!n)
    return std::unexpected(StorageError::StreamError{std::move(n).error()});
  return *n;
}

// ---- ObjectWriter ----

ObjectWriter::ObjectWriter(SPath path, std::unique_ptr<detail::WriteStream> stream)
    : path_(std::move(path)), stream_(std::move(stream)) {}
ObjectWriter::ObjectWriter(ObjectWriter&&) noexcept = default;
ObjectWriter& ObjectWriter::operator=(ObjectWriter&&) noexcept = default;
ObjectWriter::~ObjectWriter() = default;

StorageResult<void> ObjectWriter::failed(StoreError error) {
  // Dropping the stream discards the partial object.
  stream_.reset();
  return warn_on_failure<void>(
      "write", path_, std::unexpected(StorageError::CouldNotWriteToObjectStore{path_.to_string(), std::move(error)}));
}

StorageResult<void> ObjectWriter::write(std::span<const std::byte> bytes) {
  if (!stream_)
    return failed(StoreError{committed_ ? "the object was already stored" : "an earlier failure ended the write"});
  if (auto r = stream_->write(bytes); !r)
    return failed(std::move(r).error());
  return {};
}

StorageResult<void> ObjectWriter::commit() {
  if (!stream_)
    return failed(StoreError{committed_ ? "the object was already stored" : "an earlier failure ended the write"});
  if (auto r = stream_->commit(); !r)
    return failed(std::move(r).error());
  stream_.reset();
  committed_ = true;
  storage_log().trace("write({}) -> ok", path_);
  return {};
}

// ---- Storage ----

Storage::Storage(std::map<std::string, Mount, std::less<>> mounts) : mounts_(std::move(mounts)) {}
Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
Storage::~Storage() = default;

StorageResult<Storage> Storage::create(std::span<const MountDef> defs) {
  auto config = [](std::string text) { return std::unexpected(StorageError::ConfigurationError{std::move(text)}); };

  for (const MountDef& def : defs)
    if (auto valid = validate_mount_def(def); !valid)
      return std::unexpected(std::move(valid).error());
  if (std::ranges::none_of(defs, [](const MountDef& d) { return d.path == "/"; }))
    return config("No root mount found");

  std::map<std::string, std::size_t> id_counts;
  std::vector<std::string> ids_in_order;
  std::map<std::string, Mount, std::less<>> mounts;
  std::vector<std::string> duplicate_paths;
  for (const MountDef& def : defs) {
    if (id_counts[def.id]++ == 0)
      ids_in_order.push_back(def.id);
    auto mount = Mount::create(def);
    if (!mount) {
      mount_log().error("storage.mount.create: error={}", mount.error().debug());
      return std::unexpected(std::move(mount).error());
    }
    mount_log().info("storage.mount.create: backend={} mount={}", mount->scheme(), def.path);
    mount_log().debug("Mount, mount: {} uri: {}", def.path, redacted_uri(def.uri));
    std::string key = mount->path().joined();
    if (mounts.contains(key))
      duplicate_paths.push_back(mount->path().to_string());
    else
      mounts.emplace(std::move(key), std::move(*mount));
  }

  std::string duplicate_ids;
  for (const std::string& id : ids_in_order)
    if (id_counts[id] > 1)
      duplicate_ids += (duplicate_ids.empty() ? "" : ",") + id;
  if (!duplicate_ids.empty())
    return config("There are mounts with duplicate IDs: " + duplicate_ids);
  // Two mounts at one path would leave one of them unreachable.
  if (!duplicate_paths.empty())
    return config(fmt::format("There are mounts with duplicate paths: {}", fmt::join(duplicate_paths, ",")));
  return Storage(std::move(mounts));
}

const Mount& Storage::mount_of(const SPath& path) const {
  std::string_view key = path.joined();
  while (true) {
    if (auto it = mounts_.find(key); it != mounts_.end())
      return it->second;
    auto slash = key.rfind('/');
    key = slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
    // Creation guarantees the root mount, so the walk ends at "" at the latest.
  }
}

StorageResult<ExternalUri> Storage::to_external_uri(const SPath& path) const {
  const Mount& mount = mount_of(path);
  auto uri = mount.external_uri(path);
  if (!uri)
    return warn_on_failure<ExternalUri>("to_external_uri", path, std::unexpected(std::move(uri).error()));
  ExternalUri out{std::move(*uri), std::cref(mount)};
  if (storage_log().should_log(spdlog::level::trace))
    storage_log().trace("to_external_uri({}) -> {}", path, redacted_uri(out.uri));
  return out;
}

StorageResult<ObjectWriter> Storage::open_write(const SPath& path) const {
  const Mount& mount = mount_of(path);
  auto store_path = mount.store_path(path);
  if (!store_path)
    return warn_on_failure<ObjectWriter>("write", path, std::unexpected(std::move(store_path).error()));
  auto stream = mount.store().put(*store_path);
  if (!stream)
    return warn_on_failure<ObjectWriter>(
        "write", path,
        std::unexpected(StorageError::CouldNotWriteToObjectStore{path.to_string(), std::move(stream).error()}));
  return ObjectWriter(path, std::move(*stream));
}

namespace {

// The reader of what the store opened, or its failure as the storage's error.
StorageResult<ObjectReader>
opened_or_failed(std::string_view op, const SPath& path,
                 std::expected<std::unique_ptr<detail::ReadStream>, detail::GetError> stream,
                 ObjectReader (*make)(std::unique_ptr<detail::ReadStream>)) {
  if (!stream) {
    detail::GetError e = std::move(stream).error();
    if (e.not_found)
      return warn_on_failure<ObjectReader>(op, path, std::unexpected(StorageError::NotFound{path.to_string()}));
    return warn_on_failure<ObjectReader>(
        op, path, std::unexpected(StorageError::CouldNotReadFromObjectStore{path.to_string(), std::move(e.error)}));
  }
  storage_log().trace("{}({}) -> ok", op, path);
  return make(std::move(*stream));
}

} // namespace

ObjectReader Storage::reader_of(std::unique_ptr<detail::ReadStream> stream) { return ObjectReader(std::move(stream)); }

StorageResult<ObjectReader> Storage::read_stream(const SPath& path) const {
  const Mount& mount = mount_of(path);
  auto store_path = mount.store_path(path);
  if (!store_path)
    return warn_on_failure<ObjectReader>("read_stream", path, std::unexpected(std::move(store_path).error()));
  return opened_or_failed("read_stream", path, mount.store().get(*store_path), &Storage::reader_of);
}

StorageResult<ObjectReader> Storage::read_range(const SPath& path, std::uint64_t offset, std::uint64_t length) const {
  const Mount& mount = mount_of(path);
  auto store_path = mount.store_path(path);
  if (!store_path)
    return warn_on_failure<ObjectReader>("read_range", path, std::unexpected(std::move(store_path).error()));
  return opened_or_failed("read_range", path, mount.store().get_range(*store_path, offset, length),
                          &Storage::reader_of);
}

} // namespace qx::storage
