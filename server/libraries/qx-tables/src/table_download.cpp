/*
 * Opens the stored data of a table as a stream, for a user who may view the project.
 * open_table_stream does the part that does not depend on how the location was found, so the
 * download of a function's state uses it too.
 */
#include "qx/tables/table_download.hpp"

#include <utility>

#include "qx/authz/rbac/layers.hpp"
#include "qx/common/blocking.hpp"
#include "qx/storage/stored_stream.hpp"
#include "qx/tables/data_location.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<TableStream>> download_steps(TableDownloadService::Ctx& ctx, asio::thread_pool& blocking) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  QX_CO_TRY(auto location, co_await locate_table_data(*ctx.connection, ctx.request.params));
  co_return co_await open_table_stream(ctx.provided_handle<storage::Storage>(), location, blocking);
}

} // namespace

asio::awaitable<Result<TableStream>> open_table_stream(std::shared_ptr<const storage::Storage> storage,
                                                       const std::optional<storage::SPath>& location,
                                                       asio::thread_pool& blocking) {
  // A table without a data location is not an error: the answer is an empty stream, and the
  // storage is not touched.
  if (!location)
    co_return TableStream{objects::memory_stream({})};
  // Opening may touch the disk or the network.
  auto work = [storage = std::move(storage), path = *location] { return storage->read_stream(path); };
  auto opening = common::run_blocking(blocking, std::move(work));
  QX_CO_TRY(auto reader, co_await std::move(opening));
  // The stream takes over the reader and gets the same pool for its later reads.
  co_return TableStream{stored_object_stream(std::move(reader), blocking, "the stored object could not be read")};
}

TableDownloadService table_download_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac,
                                            std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking) {
  auto steps = [&blocking](TableDownloadService::Ctx& ctx) { return download_steps(ctx, blocking); };
  return TableDownloadService(std::move(pool), std::move(rbac), std::move(storage), std::move(steps));
}

} // namespace qx::tables

QX_SERVICE_ENVELOPE(qx::tables::TableDownloadService);
