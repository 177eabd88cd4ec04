#pragma once
// The table flow: the lineage around one table (the functions and tables joined to it through
// triggers, dependencies and outputs, upstream and downstream) with every connection between them.

#include <memory>
#include <vector>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/database/serving.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/lineage.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::objects::dxo {

struct TableFlowGraphResponse {
  TableVersionId table;
  FunctionNodes all_functions;
  TableNodes all_tables;
  TableVersionSet system_tables;
  TableVersionSet user_tables;
  std::vector<LineageRelation> relations;
};
QX_RECORD(TableFlowGraphResponse, (table, all_functions, all_tables, system_tables, user_tables, relations))

} // namespace qx::objects::dxo

namespace qx::tables {

using TableFlowService =
    tower::ContextService<objects::dxo::ReadRequest<objects::dxo::TableParam>, objects::dxo::TableFlowGraphResponse,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

TableFlowService table_flow_service(std::shared_ptr<database::ServingPool> pool,
                                    std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::tables
