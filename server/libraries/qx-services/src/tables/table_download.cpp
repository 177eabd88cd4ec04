/*
 * Streams a table's stored data to the client. The handler checks the view permission, locates the
 * data and opens the object on the blocking pool; a table without a location gets an empty stream.
 * Each read then fills a shared chunk on the pool and copies it into the caller's buffer once the
 * read is back.
 */
#include "qx/services/tables/table_download.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/authz/rbac/layers.hpp"
#include "qx/services/tables/data_location.hpp"

namespace qx::services {

namespace {

// The open object and the chunk last read from it. Shared with the read running on the blocking
// pool, so a reader that gives up does not leave that read writing into freed memory.
struct OpenObject {
  explicit OpenObject(storage::ObjectReader opened) : reader(std::move(opened)) {}
  storage::ObjectReader reader;
  std::vector<std::byte> chunk;
};

asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_object_chunk(std::shared_ptr<OpenObject> open,
                                                                                    std::size_t most) {
  // Sets the length the reader may fill. Reads of one stream must not overlap, as they share this
  // chunk.
  open->chunk.resize(most);
  auto n = open->reader.read(open->chunk);
  if (!n)
    co_return std::unexpected(objects::StreamError{n.error().message()});
  co_return *n;
}

class StoredObjectStream final : public objects::ByteStream {
public:
  StoredObjectStream(std::shared_ptr<OpenObject> open, asio::thread_pool& blocking)
      : open_(std::move(open)), blocking_(blocking) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> buffer) override {
    if (broken_)
      co_return std::unexpected(objects::StreamError{"the stored object could not be read"});
    // At most this much per hop to the blocking pool: the buffer the reader gave, within a bound.
    const std::size_t most = std::min(buffer.size(), std::size_t{1} << 20);
    // The coroutine gets its own share of the open object. With a 4 MiB buffer most is 1048576, so
    // the caller has to read again for the rest; with a 4096-byte buffer it is 4096.
    auto n = co_await asio::co_spawn(blocking_, read_object_chunk(open_, most), asio::use_awaitable);
    if (!n) {
      broken_ = true;
      co_return std::unexpected(std::move(n).error());
    }
    // The caller's buffer is written here, after the wait, and never by the pool thread. The count
    // stays within the buffer because the chunk was no longer than it.
    std::copy_n(reinterpret_cast<const char*>(open_->chunk.data()), *n, buffer.data());
    co_return *n;
  }

  std::optional<std::uint64_t> announced_length() const override { return open_->reader.size(); }

private:
  std::shared_ptr<OpenObject> open_;
  // Held by reference, so the pool must outlive the stream.
  asio::thread_pool& blocking_;
  bool broken_ = false;
};

asio::awaitable<Result<std::shared_ptr<OpenObject>>> open_object(std::shared_ptr<const storage::Storage> storage,
                                                                 storage::SPath path) {
  QX_CO_TRY(auto reader, storage->read_stream(path));
  co_return std::make_shared<OpenObject>(std::move(reader));
}

asio::awaitable<Result<TableStream>> download_steps(TableDownloadService::Ctx& ctx, asio::thread_pool& blocking) {
  // Checked before the location is looked up, so a requester without the right learns nothing
  // about the table's data.
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto location, co_await locate_table_data(*ctx.connection, ctx.request.params));
  co_return co_await open_table_stream(ctx.provided_handle<storage::Storage>(), location, blocking);
}

} // namespace

asio::awaitable<Result<TableStream>> open_table_stream(std::shared_ptr<const storage::Storage> storage,
                                                       const std::optional<storage::SPath>& location,
                                                       asio::thread_pool& blocking) {
  // No location means there is no stored object to read, which is a valid empty answer and not an
  // error.
  if (!location)
    co_return TableStream{objects::memory_stream({})};
  QX_CO_TRY(auto open,
            co_await asio::co_spawn(blocking, open_object(std::move(storage), *location), asio::use_awaitable));
  co_return TableStream{std::make_shared<StoredObjectStream>(std::move(open), blocking)};
}

TableDownloadService table_download_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac,
                                            std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking) {
  // The pool is captured by reference and must therefore outlive the service; the storage reaches
  // the steps through the context.
  auto steps = [&blocking](TableDownloadService::Ctx& ctx) { return download_steps(ctx, blocking); };
  return TableDownloadService(std::move(pool), std::move(rbac), std::move(storage), std::move(steps));
}

} // namespace qx::services
