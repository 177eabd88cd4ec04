// The table area: the tables of a project, their data versions and what a table holds.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/table_schema.hpp"
#include "qx/services/tables/state_download.hpp"
#include "qx/services/tables/table_delete.hpp"
#include "qx/services/tables/table_download.hpp"
#include "qx/services/tables/table_flow.hpp"
#include "qx/services/tables/table_lists.hpp"
#include "qx/services/tables/table_sample.hpp"
#include "qx/services/tables/table_schema.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver {

struct TableServices {
  services::TableSchemaService schema;
  services::TableListAllService list;
  services::TableListByCollectionService list_by_collection;
  // Built like the others, though no route reads tables as of a time.
  services::TableListAtService list_at;
  services::TableListByCollectionAtService list_by_collection_at;
  services::TableDataVersionListService data_versions;
  services::TableSampleService sample;
  services::TableDownloadService download;
  services::TableDeleteService remove;
  services::StateDownloadService download_state;
  services::TableFlowService flow;
};

std::shared_ptr<const TableServices> table_services(const ApiServerResources& r) {
  return std::make_shared<const TableServices>(TableServices{
      services::table_schema_service(r.db, r.authz, r.storage, *r.blocking),
      services::table_list_all_service(r.db, r.authz), services::table_list_by_collection_service(r.db, r.authz),
      services::table_list_service(r.db, r.authz), services::table_list_by_collection_at_service(r.db, r.authz),
      services::table_data_version_list_service(r.db, r.authz),
      services::table_sample_service(r.db, r.authz, r.storage, *r.samples),
      services::table_download_service(r.db, r.authz, r.storage, *r.blocking),
      services::table_delete_service(r.db, r.authz), services::state_download_service(r.db, r.storage, *r.blocking),
      services::table_flow_service(r.db, r.authz)});
}

namespace handlers {
namespace {

// The caller's context, the project and the path's table, then the query's time and whether
// uncommitted data counts: the request of the services that read one table as of a time.
template <class Scoped> std::expected<Scoped, Response> table_at_request(const Request& request) {
  auto in = QX_TRY(scoped_inputs<dxo::TableParam>(request));
  auto at = QX_TRY(query_extract<dxo::AtTimeParam>(request));
  auto uncommitted = QX_TRY(query_extract<dxo::UncommittedParam>(request));
  return Scoped{
      dxo::ReadRequest<dxo::TableAtIdName>{in.context, dxo::TableAtIdName::of(in.path, at, uncommitted.uncommitted)},
      in.project};
}

asio::awaitable<Response> schema(AreaHandle<TableServices> area, Request request) {
  auto scoped = table_at_request<services::TableSchemaService::Request>(request);
  if (!scoped)
    co_return std::move(scoped).error();
  auto served = co_await area->schema.call(std::move(*scoped));
  co_return service_answer(std::move(served), Responder::Get);
}

asio::awaitable<Response> list(AreaHandle<TableServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  services::TableListAllService::Request scoped{dxo::ListRequest<>{*context, {}, std::move(*params)}, *project};
  auto served = co_await area->list.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

asio::awaitable<Response> list_by_collection(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  services::TableListByCollectionService::Request scoped{
      dxo::ListRequest<dxo::CollectionParam>{in->context, std::move(in->path), std::move(*params)}, in->project};
  auto served = co_await area->list_by_collection.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

asio::awaitable<Response> data_versions(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::TableParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  auto at = query_extract<dxo::AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  services::TableDataVersionListService::Request scoped{
      dxo::ListRequest<dxo::TableDataVersionAtIdName>{
          in->context, dxo::TableDataVersionAtIdName{in->path.collection, in->path.table, at->at}, std::move(*params)},
      in->project};
  auto served = co_await area->data_versions.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

// A file the service wrote, as the whole body, labelled with its format's media type.
Response file_answer(services::TableFile file) {
  Response answer{.status = 200, .headers = {}, .body = std::move(file.bytes)};
  std::string type = file.format == objects::FileFormat::Csv    ? "text/csv"
                     : file.format == objects::FileFormat::Json ? "application/json"
                                                                : "application/vnd.apache.parquet";
  answer.headers.set("content-type", std::move(type));
  return answer;
}

asio::awaitable<Response> sample(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::TableParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto at = query_extract<dxo::AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  auto window = query_extract<dxo::SampleOffsetLenParam>(request);
  if (!window)
    co_return std::move(window).error();
  auto format = query_extract<dxo::FileFormatParam>(request);
  if (!format)
    co_return std::move(format).error();
  auto sql = query_extract<dxo::SqlParam>(request);
  if (!sql)
    co_return std::move(sql).error();
  auto uncommitted = query_extract<dxo::UncommittedParam>(request);
  if (!uncommitted)
    co_return std::move(uncommitted).error();
  services::TableSampleService::Request scoped{
      dxo::ReadRequest<dxo::TableSampleAtName>{
          in->context, dxo::TableSampleAtName{in->path.collection, in->path.table, at->at, uncommitted->uncommitted,
                                              window->offset, window->len, format->format, std::move(sql->sql)}},
      in->project};
  auto outcome = co_await area->sample.call(std::move(scoped));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  co_return file_answer(std::move(outcome->data));
}

// Stored Parquet data, sent as storage delivers it.
Response parquet_stream_answer(services::TableStream data) {
  Response answer{.status = 200, .headers = {}, .body = {}, .body_stream = std::move(data.stream)};
  answer.headers.set("content-type", "application/vnd.apache.parquet");
  return answer;
}

asio::awaitable<Response> download(AreaHandle<TableServices> area, Request request) {
  auto scoped = table_at_request<services::TableDownloadService::Request>(request);
  if (!scoped)
    co_return std::move(scoped).error();
  auto outcome = co_await area->download.call(std::move(*scoped));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  co_return parquet_stream_answer(std::move(outcome->data));
}

asio::awaitable<Response> download_state(AreaHandle<TableServices> area, Request request) {
  auto in = path_inputs<dxo::FunctionVersionIdParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto at = query_extract<dxo::AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  dxo::ReadRequest<dxo::FunctionVersionAtId> read{in->context,
                                                  dxo::FunctionVersionAtId{in->path.function_version_id, at->at}};
  auto outcome = co_await area->download_state.call(std::move(read));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  co_return parquet_stream_answer(std::move(outcome->data));
}

asio::awaitable<Response> remove(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::TableParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::TableDeleteService::Request scoped{dxo::DeleteRequest<dxo::TableParam>{in->context, std::move(in->path)},
                                               in->project};
  auto served = co_await area->remove.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Delete);
}

asio::awaitable<Response> flow(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::TableParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::TableFlowService::Request scoped{dxo::ReadRequest<dxo::TableParam>{in->context, std::move(in->path)},
                                             in->project};
  auto served = co_await area->flow.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

// GET /projects/{project}/collections/{collection}/tables/{table}/flow
Handler graph_80(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return flow(area, std::move(request)); };
}

// DELETE /projects/{project}/collections/{collection}/tables/{table}
Handler delete_73(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return remove(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/tables/{table}/download
Handler download_74(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return download(area, std::move(request)); };
}

// GET /internal/function-versions/{function_version_id}/download-state
Handler download_state_45(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return download_state(area, std::move(request)); };
}

// GET /projects/{project}/tables
Handler list_75(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return list(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/tables
Handler list_by_collection_76(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return list_by_collection(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/tables/{table}/data-versions
Handler list_data_versions_77(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return data_versions(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/tables/{table}/sample
Handler sample_78(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return sample(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/tables/{table}/schema
Handler schema_79(AreaHandle<TableServices> area) {
  return [area = std::move(area)](Request request) { return schema(area, std::move(request)); };
}

} // namespace handlers

void table_routes(RouteGroups& routes, std::shared_ptr<const TableServices> area) {
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/flow",
                       handlers::graph_80(area));
  routes.internal.route(Method::Get, "/internal/function-versions/{function_version_id}/download-state",
                        handlers::download_state_45(area));
  routes.project.route(Method::Delete, "/projects/{project}/collections/{collection}/tables/{table}",
                       handlers::delete_73(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/download",
                       handlers::download_74(area));
  routes.project.route(Method::Get, "/projects/{project}/tables", handlers::list_75(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables",
                       handlers::list_by_collection_76(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/data-versions",
                       handlers::list_data_versions_77(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/sample",
                       handlers::sample_78(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/tables/{table}/schema",
                       handlers::schema_79(std::move(area)));
}

} // namespace qx::apiserver
