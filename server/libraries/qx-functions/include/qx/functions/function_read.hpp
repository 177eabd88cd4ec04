#pragma once
// Reading one function: its version at the time of the request, with the names of its output
// tables, the tables that trigger it, the tables it reads and its enabled trigger workers.

#include <map>
#include <memory>
#include <vector>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::functions {

using FunctionReadService =
    tower::ContextService<records::ReadRequest<records::FunctionParam>, records::FunctionWithTables,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

FunctionReadService function_read_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac);

// The dependencies in their order, each with its table's collection and name; a dependency whose
// table is not among the rows is left out.
std::vector<objects::TableDependency>
build_table_dependencies(const std::vector<records::DependencyDBWithNames>& dependencies,
                         const std::vector<records::TableDBWithNames>& tables);

// The trigger workers by kind; of several of one kind the last in the given order stays, and
// function workers are left out.
std::map<objects::WorkerTypeDto, objects::WorkerId>
build_workers_by_type(const std::vector<records::WorkerDBWithNames>& workers);

} // namespace qx::functions
