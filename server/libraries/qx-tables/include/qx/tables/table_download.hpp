#pragma once
// The table download service: the stored Parquet file of a table's newest data at a time, passed on
// chunk by chunk as storage delivers it.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/byte_stream.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/table_schema.hpp"
#include "qx/storage/path.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

namespace asio = boost::asio;

// The bytes of a stored object, read when the receiver asks for them.
struct TableStream {
  std::shared_ptr<objects::ByteStream> stream;
};

using TableDownloadService = tower::ContextService<records::ReadRequest<records::TableAtIdName>, TableStream,
                                                   tower::ProvideService<authz::SqlRbacSource, storage::Storage>,
                                                   tower::ConnectionService, tower::ProjectScopeService>;

// Storage is read on `blocking`, which must outlive the service and every stream it answers.
TableDownloadService table_download_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac,
                                            std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking);

// The download step: the object at the location opened on `blocking` (a missing object fails here,
// before any byte), as a stream that reads it there chunk by chunk; no location is an empty stream.
asio::awaitable<Result<TableStream>> open_table_stream(std::shared_ptr<const storage::Storage> storage,
                                                       const std::optional<storage::SPath>& location,
                                                       asio::thread_pool& blocking);

} // namespace qx::tables
