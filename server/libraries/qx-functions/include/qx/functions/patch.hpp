#pragma once
// A patch: new code (bundle and snippet) for one function version, reached only by its own version
// id; the parent's tables, dependencies, triggers and workers stay as they are.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/params.hpp"
#include "qx/records/read_records.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::functions {

using FunctionPatchService =
    tower::ContextService<records::CreateRequest<records::FunctionParam, records::FunctionPatch>,
                          records::FunctionPatchRecord, tower::ProvideService<authz::SqlRbacSource>,
                          tower::TransactionService, tower::ProjectScopeService>;

FunctionPatchService function_patch_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::functions
