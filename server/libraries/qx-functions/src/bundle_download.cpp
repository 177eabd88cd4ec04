/*
 * Streams the stored bundle of a function version back to a caller who may develop in its project.
 * The request gives a version id and no project, so download_bundle first works its way there:
 * from the version to its function's current version, then to the collection and its project. With
 * the project known it applies the scope and checks the right, and after that check it reads the
 * bundle row and opens the object in storage. bundle_download_service ties these steps to the
 * service envelope.
 */
#include "qx/functions/bundle_download.hpp"

#include <span>
#include <utility>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/common/blocking.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"
#include "qx/storage/stored_stream.hpp"
#include "qx/tower/project_scope.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

std::string DownloadBundleError::message() const {
  return fmt::format("Function version '{}' not found", version.text());
}

std::string DownloadBundleError::debug() const { return fmt::format("FunctionVersionNotFound({})", version.text()); }

namespace {

namespace asio = boost::asio;
using DownloadCtx = BundleDownloadService::Ctx;

// The version when it is active or frozen; a deleted one is not there to download.
asio::awaitable<Result<records::FunctionVersionDBWithNames>>
live_function_version(tower::ApiConnection& db, const objects::FunctionVersionId& id) {
  QX_CO_TRY(auto row, co_await queries::undeleted_function_version(db, id));
  // A query failure has already returned above; an empty result is the ordinary case of an id that
  // matches no undeleted version.
  if (!row)
    co_return fail(DownloadBundleError::function_version_not_found(id));
  co_return std::move(*row);
}

// A version stays hidden once its function is deleted, however old the version.
asio::awaitable<Result<void>> require_live_function(tower::ApiConnection& db,
                                                    const records::FunctionVersionDBWithNames& version) {
  QX_CO_TRY(auto current, co_await queries::current_function_version(db, version.function_id));
  // The requested version may be an old one whose own row is not deleted. With a first version
  // still Active and a later one Deleted, a request for the first passes live_function_version and
  // is refused here. The error names the requested version, so the answer is the same as for an
  // unknown id.
  if (current.status == objects::FunctionStatus::Deleted)
    co_return fail(DownloadBundleError::function_version_not_found(version.id));
  co_return Result<void>{};
}

// Where the upload stored the bundle: below its base path, in the default layout.
storage::StorageResult<storage::SPath> download_bundle_location(const records::BundleDB& bundle) {
  // The path is rebuilt, not read from a column, so these fields and the absent version must match
  // what bundle_location in the upload passes, or the read looks in another place. The base path
  // comes from the bundle's own row, where the upload recorded it, so a later change to the
  // collection's base path does not lose older bundles.
  return storage::V1LocationBuilder(
             {.base_path = bundle.base_path.str(), .collection = bundle.collection_id, .bundle = bundle.id})
      .build(std::nullopt);
}

asio::awaitable<Result<std::shared_ptr<objects::ByteStream>>> bundle_stream(DownloadCtx& ctx,
                                                                            const records::BundleDB& bundle) {
  // A shared handle, moved into the work below, keeps the storage alive while the pool runs it,
  // even if the request is given up meanwhile.
  std::shared_ptr<const storage::Storage> storage = ctx.template provided_handle<storage::Storage>();
  asio::thread_pool& blocking = ctx.template provided<asio::thread_pool>();
  QX_CO_TRY(auto location, download_bundle_location(bundle));
  // Opening may touch the disk or the network.
  auto work = [storage = std::move(storage), location = std::move(location)] { return storage->read_stream(location); };
  auto opening = common::run_blocking(blocking, std::move(work));
  QX_CO_TRY(auto reader, co_await std::move(opening));
  co_return stored_object_stream(std::move(reader), blocking, "the bundle can no longer be read");
}

asio::awaitable<Result<BundleDownload>> download_bundle(DownloadCtx& ctx) {
  const objects::FunctionVersionId& id = ctx.request.params.function_version_id;
  tower::ApiConnection& db = *ctx.connection;
  QX_CO_TRY(auto version, co_await live_function_version(db, id));
  QX_CO_CHECK(co_await require_live_function(db, version));
  QX_CO_TRY(auto collection, co_await queries::active_collection(db, version.collection_id));
  const objects::ProjectId project = collection.project_id;
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, project));
  // The project checked is the one the version's collection belongs to. A refusal returns here,
  // before the bundle row is read or storage is touched.
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(project)));
  QX_CO_TRY(auto bundle, co_await queries::bundle_of_id(*ctx.connection, version.bundle_id));
  QX_CO_TRY(auto stream, co_await bundle_stream(ctx, bundle));
  co_return BundleDownload{version.id, bundle.hash.str(), version.name.str(), std::move(stream)};
}

} // namespace

BundleDownloadService bundle_download_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<storage::Storage> storage,
                                              std::shared_ptr<boost::asio::thread_pool> blocking) {
  return BundleDownloadService(std::move(pool), std::move(rbac), std::move(storage), std::move(blocking),
                               download_bundle);
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::BundleDownloadService);
