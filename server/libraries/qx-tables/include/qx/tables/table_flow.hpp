#pragma once
// The table flow: the lineage around one table (the functions and tables joined to it through
// triggers, dependencies and outputs, upstream and downstream) with every connection between them.

#include <memory>
#include <vector>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/lineage.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

struct TableFlowGraphResponse {
  objects::TableVersionId table;
  records::FunctionNodes all_functions;
  records::TableNodes all_tables;
  records::TableVersionSet system_tables;
  records::TableVersionSet user_tables;
  std::vector<records::LineageRelation> relations;
};
QX_RECORD(TableFlowGraphResponse, (table, all_functions, all_tables, system_tables, user_tables, relations))

} // namespace qx::tables

namespace qx::tables {

using TableFlowService =
    tower::ContextService<records::ReadRequest<records::TableParam>, tables::TableFlowGraphResponse,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

TableFlowService table_flow_service(std::shared_ptr<database::ServingPool> pool,
                                    std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::tables
