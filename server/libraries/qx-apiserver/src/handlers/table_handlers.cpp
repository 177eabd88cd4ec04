// The table area: what a table holds.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/dxo/table_schema.hpp"
#include "qx/services/tables/table_schema.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver {

struct TableServices {
  services::TableSchemaService schema;
};

std::shared_ptr<const TableServices> table_services(const ApiServerResources& r) {
  return std::make_shared<const TableServices>(
      TableServices{services::table_schema_service(r.db, r.authz, r.storage, *r.blocking)});
}

namespace handlers {
namespace {

asio::awaitable<Response> schema(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::TableParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto at = query_extract<dxo::AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  auto uncommitted = query_extract<dxo::UncommittedParam>(request);
  if (!uncommitted)
    co_return std::move(uncommitted).error();
  services::TableSchemaService::Request scoped{
      dxo::ReadRequest<dxo::TableAtIdName>{in->context,
                                           dxo::TableAtIdName::of(in->path, *at, uncommitted->uncommitted)},
      in->project};
  co_return co_await call_service(area->schema, std::move(scoped), Responder::Get);
}

} // namespace

// GET /projects/{project}/collections/{collection}/tables/{table}/schema
Handler schema_79(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return schema(area, std::move(request)); };
}

} // namespace handlers

void table_routes(RouteGroups& routes, std::shared_ptr<const TableServices> area) {
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/schema",
                       handlers::schema_79(std::move(area)));
}

} // namespace qx::apiserver
