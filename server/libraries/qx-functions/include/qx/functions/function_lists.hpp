/*
 * Declares three list services built from the same layers: each is provided with only the role
 * source, works through ConnectionService rather than the TransactionService of the writing
 * services, and runs under ProjectScopeService. They differ in the parameter the request carries
 * and in the record the answer's page holds.
 */
#pragma once
// The lists of functions: the live functions of a project or of one of its collections, and the
// code-only patches of one function, newest first.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/read_records.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::functions {

using FunctionListService = tower::ContextService<records::ListRequest<>, objects::ListResponse<records::Function>,
                                                  tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                  tower::ProjectScopeService>;
using CollectionFunctionListService =
    tower::ContextService<records::ListRequest<records::CollectionParam>, objects::ListResponse<records::Function>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;
using FunctionPatchListService = tower::ContextService<
    records::ListRequest<records::FunctionParam>, objects::ListResponse<records::FunctionPatchRecord>,
    tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService, tower::ProjectScopeService>;

// ListRequest<> takes no parameter type, so the request names neither a collection nor a function
// to narrow the list by.
FunctionListService function_list_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac);
// Pages hold the same records::Function as the project-wide list, so a change to that record shows
// in both answers.
CollectionFunctionListService collection_function_list_service(std::shared_ptr<database::ServingPool> pool,
                                                               std::shared_ptr<authz::SqlRbacSource> rbac);
// Pages hold FunctionPatchRecord, which the patch service also answers with, so both change
// together.
FunctionPatchListService function_patch_list_service(std::shared_ptr<database::ServingPool> pool,
                                                     std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::functions
