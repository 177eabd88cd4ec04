#pragma once
// Deleting a frozen table: a new "D" version of the table, its triggers deleted and the live
// functions that read it frozen, all defined at the request's time. Data versions and stored data
// stay as they are.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

using TableDeleteService = tower::ContextService<records::DeleteRequest<records::TableParam>, tower::Unit,
                                                 tower::ProvideService<authz::SqlRbacSource>, tower::TransactionService,
                                                 tower::ProjectScopeService>;

TableDeleteService table_delete_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::tables
