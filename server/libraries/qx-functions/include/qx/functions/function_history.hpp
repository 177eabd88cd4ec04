#pragma once
// The history of one function as it stood at a time: its head versions and its patches, one row
// each, filtered, ordered and paged like every list.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/function_at.hpp"
#include "qx/records/read_records.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::functions {

using FunctionHistoryService =
    tower::ContextService<records::ListRequest<records::FunctionAtIdName>,
                          objects::ListResponse<records::FunctionVersion>, tower::ProvideService<authz::SqlRbacSource>,
                          tower::ConnectionService, tower::ProjectScopeService>;

FunctionHistoryService function_history_service(std::shared_ptr<database::ServingPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::functions
