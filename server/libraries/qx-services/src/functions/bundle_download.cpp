/*
 * Answers a request for a function version's bundle with the version's id and name, the bundle's
 * hash and a stream over the stored bytes. The lookups go from version to function to collection;
 * the collection yields the project, whose scope and permission check come before the bundle row
 * is read. The stored object is then opened on the blocking pool, and the resulting stream sends
 * its reads to that same pool. An error at one step ends the request with that step's error.
 */
#include "qx/services/functions/bundle_download.hpp"

#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/database/access.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_failure.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/project_scope.hpp"

namespace qx::services {

// An unknown version, a deleted version and a version of a deleted function share this text, so
// the caller cannot tell them apart.
std::string DownloadBundleError::message() const {
  return fmt::format("Function version '{}' not found", version.text());
}

std::string DownloadBundleError::debug() const { return fmt::format("FunctionVersionNotFound({})", version.text()); }

namespace {

namespace asio = boost::asio;
namespace dxo = objects::dxo;
namespace relations = queries::relations;
using DownloadCtx = BundleDownloadService::Ctx;

asio::awaitable<storage::StorageResult<std::size_t>> read_bundle_chunk(storage::ObjectReader* reader,
                                                                       std::span<std::byte> bytes) {
  co_return reader->read(bytes);
}

// The stored bytes of a bundle, read chunk by chunk on the blocking pool as the answer is sent.
class StoredBundleStream final : public objects::ByteStream {
public:
  // The size is taken from reader_, not from the parameter, which has been moved from by then.
  // This relies on reader_ being declared before size_, since members are initialised in
  // declaration order.
  StoredBundleStream(storage::ObjectReader reader, std::shared_ptr<asio::thread_pool> pool)
      : reader_(std::move(reader)), size_(reader_.size()), pool_(std::move(pool)) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> buffer) override {
    // The first failed read ends the stream for good: later calls get this error without touching
    // the reader again.
    if (broken_)
      co_return std::unexpected(objects::StreamError{"the bundle can no longer be read"});
    // A view of the caller's buffer, not a copy: the pool thread writes straight into it, so the
    // buffer and this stream must stay alive until the read has ended.
    const std::span<std::byte> bytes = std::as_writable_bytes(buffer);
    auto reading = asio::co_spawn(*pool_, read_bundle_chunk(&reader_, bytes), asio::use_awaitable);
    auto read = co_await std::move(reading);
    if (!read) {
      broken_ = true;
      co_return std::unexpected(objects::StreamError{read.error().message()});
    }
    co_return *read;
  }
  // Kept from the time of opening, so the length can be announced before the first read.
  std::optional<std::uint64_t> announced_length() const override { return size_; }

private:
  storage::ObjectReader reader_;
  std::uint64_t size_;
  std::shared_ptr<asio::thread_pool> pool_;
  bool broken_ = false;
};

// The version when it is active or frozen; a deleted one is not there to download.
asio::awaitable<Result<dxo::FunctionVersionDBWithNames>> live_function_version(tower::ApiConnection& db,
                                                                               const objects::FunctionVersionId& id) {
  // The text stops right after the equals sign because the bound id belongs there; the status
  // condition is added after the bind for the same reason.
  objects::SqlStatement statement{"SELECT * FROM \"function_versions__with_names\" WHERE \"id\" = ", {}};
  statement.bind(objects::SqlValue(std::in_place_type<std::string>, id.text()));
  statement.text += " AND NOT (\"status\" = 'D')";
  auto row = co_await database::fetch_optional<dxo::FunctionVersionDBWithNames>(db, statement);
  // Two layers are checked in turn: the outer one for a failed statement, the inner optional for a
  // statement that ran and matched no row.
  if (!row)
    co_return std::unexpected(queries::statement_failure("Function Version", std::move(row).error()));
  if (!*row)
    co_return fail(DownloadBundleError::function_version_not_found(id));
  co_return std::move(**row);
}

// A version stays hidden once its function is deleted, however old the version.
asio::awaitable<Result<void>> require_live_function(tower::ApiConnection& db,
                                                    const dxo::FunctionVersionDBWithNames& version) {
  // Looks at the function's current row rather than at the version's own status, which may still
  // be active or frozen when the function has been deleted.
  QX_CO_TRY(auto current, co_await queries::select_one_by(db, relations::functions_current, version.function_id));
  if (current.status == objects::FunctionStatus::Deleted)
    co_return fail(DownloadBundleError::function_version_not_found(version.id));
  co_return Result<void>{};
}

// Where the upload stored the bundle: below its base path, in the default layout.
storage::StorageResult<storage::SPath> download_bundle_location(const dxo::BundleDB& bundle) {
  // The base path comes from the bundle's own row, where the upload recorded it, not from the
  // collection as it stands now. Builder and parts must match those of the upload, or the object
  // is looked for in the wrong place.
  return storage::V1LocationBuilder(
             {.base_path = bundle.base_path.str(), .collection = bundle.collection_id, .bundle = bundle.id})
      .build(std::nullopt);
}

// Opening may touch the disk or the network: it runs on the blocking pool.
asio::awaitable<Result<std::unique_ptr<StoredBundleStream>>>
open_bundle(const storage::Storage* storage, dxo::BundleDB bundle, std::shared_ptr<asio::thread_pool> pool) {
  auto location = download_bundle_location(bundle);
  if (!location)
    co_return fail(std::move(location).error());
  // An object that cannot be opened is reported here, before an answer exists; a failure in a
  // later read reaches the client through the stream instead.
  auto reader = storage->read_stream(*location);
  if (!reader)
    co_return fail(std::move(reader).error());
  // The stream travels by pointer because a spawned coroutine's answer must be
  // default-constructible, and StoredBundleStream has no default constructor. It takes a share of
  // the pool along, since it goes on reading after the opening is over.
  co_return std::make_unique<StoredBundleStream>(std::move(*reader), std::move(pool));
}

asio::awaitable<Result<std::shared_ptr<objects::ByteStream>>> bundle_stream(DownloadCtx& ctx,
                                                                            const dxo::BundleDB& bundle) {
  // The storage is lent by plain pointer, as it is needed just until the opening awaited below has
  // finished. The pool is passed as a shared handle because the stream keeps it.
  const storage::Storage& storage = ctx.template provided<storage::Storage>();
  std::shared_ptr<asio::thread_pool> pool = ctx.template provided_handle<asio::thread_pool>();
  asio::thread_pool& blocking = *pool;
  // Named before the co_await: g++ 12 may destroy the temporaries of a co_await expression twice.
  auto opening = asio::co_spawn(blocking, open_bundle(&storage, bundle, pool), asio::use_awaitable);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(std::move(opened).error());
  co_return std::shared_ptr<objects::ByteStream>(std::move(*opened));
}

asio::awaitable<Result<BundleDownload>> download_bundle(DownloadCtx& ctx) {
  const objects::FunctionVersionId& id = ctx.request.params.function_version_id;
  tower::ApiConnection& db = *ctx.connection;
  // The request names a version and no project, so these lookups have to run before the project
  // scope can be set.
  QX_CO_TRY(auto version, co_await live_function_version(db, id));
  QX_CO_CHECK(co_await require_live_function(db, version));
  QX_CO_TRY(auto collection, co_await queries::select_one_by(db, relations::collections_active, version.collection_id));
  const objects::ProjectId project = collection.project_id;
  // The project is known once the collection is found. Its scope is put on the connection before
  // the permission check and the bundle lookup, which use that connection afterwards.
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, project));
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(project)));
  // Read after the permission check, so a requester without the right to develop the project gets
  // that error whether or not the bundle exists.
  QX_CO_TRY(auto bundle, co_await queries::select_one_by(*ctx.connection, relations::bundles, version.bundle_id));
  QX_CO_TRY(auto stream, co_await bundle_stream(ctx, bundle));
  co_return BundleDownload{version.id, bundle.hash.str(), version.name.str(), std::move(stream)};
}

} // namespace

BundleDownloadService bundle_download_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<storage::Storage> storage,
                                              std::shared_ptr<boost::asio::thread_pool> blocking) {
  // The storage and the blocking pool given here are the ones bundle_stream takes back out of the
  // request's context by their type.
  return BundleDownloadService(std::move(pool), std::move(rbac), std::move(storage), std::move(blocking),
                               download_bundle);
}

} // namespace qx::services
