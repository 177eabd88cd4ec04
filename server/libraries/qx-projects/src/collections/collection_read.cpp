/*
 * Answers a read of one collection through a single handler: the project's view right is checked,
 * the row is fetched with its names on the request's connection, and that row is converted into
 * the answer. The factory at the end binds the handler to the pool and role source it is given.
 */
#include "qx/projects/collection_read.hpp"

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/builder.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace {

namespace asio = boost::asio;
using ReadCtx = CollectionReadService::Ctx;

// Every field of the answer is the row's column of the same name.
Result<records::CollectionRead> collection_read_of(const records::ActiveCollectionDBWithNames& row) {
  return objects::convert_into<records::CollectionRead>(row).build();
}

asio::awaitable<Result<records::CollectionRead>> read_collection(ReadCtx& ctx) {
  // The check comes before the query, so a caller without the view right gets the authorization
  // error whether or not the collection exists.
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const objects::CollectionIdName& ref = ctx.request.params.collection;
  QX_CO_TRY(auto row, co_await queries::collection_with_names(*ctx.connection, ref));
  co_return collection_read_of(row);
}

} // namespace

CollectionReadService collection_read_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac) {
  return CollectionReadService(std::move(pool), std::move(rbac), read_collection);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::CollectionReadService);
