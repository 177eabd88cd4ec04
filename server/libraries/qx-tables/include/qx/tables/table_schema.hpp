#pragma once
// The table schema service: the column names and types of a table's newest data at a time.

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/table_schema.hpp"
#include "qx/storage/path.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

namespace asio = boost::asio;

using TableSchemaService = tower::ContextService<records::ReadRequest<records::TableAtIdName>, records::TableSchema,
                                                 tower::ProvideService<authz::SqlRbacSource, storage::Storage>,
                                                 tower::ConnectionService, tower::ProjectScopeService>;

// The Parquet metadata is read on `blocking`, which must outlive the service.
TableSchemaService table_schema_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                        std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking);

// The schema step: the columns of the Parquet data at the location, without the system columns
// (names beginning with "$qx."), read from its metadata on `blocking`. No location is an empty
// schema.
// The read holds its own share of the storage, so it may outlive a cancelled request.
asio::awaitable<Result<records::TableSchema>> read_table_schema(std::shared_ptr<const storage::Storage> storage,
                                                                const std::optional<storage::SPath>& location,
                                                                asio::thread_pool& blocking);

} // namespace qx::tables
