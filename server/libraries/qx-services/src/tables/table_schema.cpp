/*
 * Builds the table schema service from the database pool, the role source and the storage, with a
 * handler that answers with a default-constructed TableSchema and reads nothing from its context.
 */
#include "qx/services/tables/table_schema.hpp"

namespace qx::services {

TableSchemaService table_schema_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                        std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking) {
  (void)blocking;
  return TableSchemaService(std::move(pool), std::move(rbac), std::move(storage),
                            [](TableSchemaService::Ctx&) -> asio::awaitable<Result<objects::dxo::TableSchema>> {
                              co_return objects::dxo::TableSchema{};
                            });
}

} // namespace qx::services
