// The table area: the tables of a project, their data versions and what a table holds.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/table_schema.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tables/state_download.hpp"
#include "qx/tables/table_delete.hpp"
#include "qx/tables/table_download.hpp"
#include "qx/tables/table_flow.hpp"
#include "qx/tables/table_lists.hpp"
#include "qx/tables/table_sample.hpp"
#include "qx/tables/table_schema.hpp"

namespace qx::apiserver::handlers {

namespace {

// The caller's context, the project and the path's table, then the query's time and whether
// uncommitted data counts: the request of the services that read one table as of a time.
template <class Service> std::expected<typename Service::Request, Response> table_at_request(const Request& request) {
  // Each QX_TRY returns the extractor's error response at once, so when several parts of a request
  // are bad, the first in this order decides the answer: caller, path, time, uncommitted flag.
  auto caller = QX_TRY(caller_of<Service>(request));
  auto path = QX_TRY(path_extract<records::TableParam>(request));
  auto at = QX_TRY(query_extract<records::AtTimeParam>(request));
  auto uncommitted = QX_TRY(query_extract<records::UncommittedParam>(request));
  // service_request joins the caller to the read, in the form the given service takes. The path's
  // names, the time and the flag are folded into one TableAtIdName, so schema and download name a
  // table in exactly the same way.
  return service_request<Service>(caller,
                                  records::ReadRequest<records::TableAtIdName>{
                                      caller.context, records::TableAtIdName::of(path, at, uncommitted.uncommitted)});
}

asio::awaitable<Response> schema(tables::TableSchemaService service, Request& request) {
  // An extraction error comes out of table_at_request as a finished Response, which is sent as it
  // is without calling the service.
  QX_CO_TAKE(auto read, table_at_request<tables::TableSchemaService>(request));
  auto served = co_await service.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

// The list parameters first, then the time.
asio::awaitable<Response> data_versions(tables::TableDataVersionListService service, Request& request) {
  // Extracted step by step and not through table_at_request, because this is a list: it needs the
  // list parameters and takes no uncommitted flag.
  QX_CO_TAKE(auto caller, caller_of<tables::TableDataVersionListService>(request));
  QX_CO_TAKE(auto path, path_extract<records::TableParam>(request));
  QX_CO_TAKE(auto params, list_params_extract(request));
  QX_CO_TAKE(auto at, query_extract<records::AtTimeParam>(request));
  // Only the collection and the table are copied from the path; the project travels with the
  // caller. The time is part of what is listed, while the list parameters stay in their own slot
  // of the ListRequest.
  auto list = service_request<tables::TableDataVersionListService>(
      caller,
      records::ListRequest<tables::TableDataVersionAtIdName>{
          caller.context, tables::TableDataVersionAtIdName{path.collection, path.table, at.at}, std::move(params)});
  auto served = co_await service.call(std::move(list));
  co_return service_answer(std::move(served), Responder::List);
}

// The sample the service wrote, sent from its file, labelled with its format's media type: the JSON form
// is one object per line, newline-delimited JSON, which no JSON parser reads as one document.
Response sample_answer(tables::TableFile file) {
  // The body stays empty and the stream carries the content. Only the stream is moved out of file,
  // so file.format can still be read below.
  Response answer{.status = 200, .headers = {}, .body = {}, .body_stream = std::move(file.stream)};
  // Csv and Json are tested by name and whatever remains is labelled Parquet. A format added to
  // the enum would therefore be sent as Parquet until it gets its own branch, and its media type
  // would also have to join the list on the sample route.
  answer.headers.set("content-type", file.format == objects::FileFormat::Csv    ? "text/csv"
                                     : file.format == objects::FileFormat::Json ? "application/x-ndjson"
                                                                                : "application/vnd.apache.parquet");
  return answer;
}

asio::awaitable<Response> sample(tables::TableSampleService service, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<tables::TableSampleService>(request));
  QX_CO_TAKE(auto path, path_extract<records::TableParam>(request));
  QX_CO_TAKE(auto at, query_extract<records::AtTimeParam>(request));
  // The window, the format and the SQL text are separate query records, each extracted on its own.
  // One that cannot be read ends the request here, before the service writes a sample.
  QX_CO_TAKE(auto window, query_extract<records::SampleOffsetLenParam>(request));
  QX_CO_TAKE(auto format, query_extract<records::FileFormatParam>(request));
  QX_CO_TAKE(auto sql, query_extract<records::SqlParam>(request));
  QX_CO_TAKE(auto uncommitted, query_extract<records::UncommittedParam>(request));
  // The values are given by position, so their order must follow the fields of TableSampleAtName:
  // collection, table, time, uncommitted, offset, length, format, SQL.
  auto read = service_request<tables::TableSampleService>(
      caller,
      records::ReadRequest<tables::TableSampleAtName>{
          caller.context, tables::TableSampleAtName{path.collection, path.table, at.at, uncommitted.uncommitted,
                                                    window.offset, window.len, format.format, std::move(sql.sql)}});
  // A file has no envelope, so service_answer does not fit. QX_CO_TAKE turns a failed call into
  // its error response, and only a successful outcome reaches sample_answer.
  QX_CO_TAKE(auto outcome, co_await service.call(std::move(read)));
  co_return sample_answer(std::move(outcome.data));
}

// Stored Parquet data, sent as storage delivers it.
Response parquet_stream_answer(tables::TableStream data) {
  // Unlike sample_answer there is no format to choose from: both callers, download and
  // download_state, pass Parquet, so the media type is fixed.
  Response answer{.status = 200, .headers = {}, .body = {}, .body_stream = std::move(data.stream)};
  answer.headers.set("content-type", "application/vnd.apache.parquet");
  return answer;
}

asio::awaitable<Response> download(tables::TableDownloadService service, Request& request) {
  // Takes the same path, time and uncommitted flag as schema; the two differ in the service called
  // and in answering with a stream instead of an envelope.
  QX_CO_TAKE(auto read, table_at_request<tables::TableDownloadService>(request));
  QX_CO_TAKE(auto outcome, co_await service.call(std::move(read)));
  co_return parquet_stream_answer(std::move(outcome.data));
}

asio::awaitable<Response> download_state(tables::StateDownloadService service, Request& request) {
  // The path names a function version by its id, with no project, collection or table, so
  // table_at_request cannot be used.
  QX_CO_TAKE(auto caller, caller_of<tables::StateDownloadService>(request));
  QX_CO_TAKE(auto path, path_extract<records::FunctionVersionIdParam>(request));
  QX_CO_TAKE(auto at, query_extract<records::AtTimeParam>(request));
  // The request goes to the service as a plain ReadRequest, without service_request: of the caller
  // only the context is used.
  records::ReadRequest<tables::FunctionVersionAtId> read{caller.context,
                                                         tables::FunctionVersionAtId{path.function_version_id, at.at}};
  QX_CO_TAKE(auto outcome, co_await service.call(std::move(read)));
  co_return parquet_stream_answer(std::move(outcome.data));
}

} // namespace

// The routes of a project's tables go into the project group and the state download into the
// internal one. Handlers written above list their inputs and answers in io descriptors, while the
// shared read, list and remove take theirs from the template arguments.
void tables_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.project.get("/projects/{project}/collections/{collection}/tables/{table}/flow",
                     {"graph_80", "Tables", "Table flow graph"}, tables::table_flow_service(r.db, r.authz),
                     read<records::TableParam>);
  // The one route here outside the project group. Its service is built from the database, the
  // storage and the blocking pool. The pool is passed as a reference through *r.blocking, so it
  // must be set before this runs.
  routes.internal.get("/internal/function-versions/{function_version_id}/download-state",
                      {"download_state_45", "Internal", "Download function state"},
                      tables::state_download_service(r.db, r.storage, *r.blocking), download_state,
                      io::path<records::FunctionVersionIdParam>, io::query<records::AtTimeParam>,
                      io::file("200", {"application/vnd.apache.parquet"}));
  routes.project.del("/projects/{project}/collections/{collection}/tables/{table}",
                     {"delete_73", "Tables", "Delete a table"}, tables::table_delete_service(r.db, r.authz),
                     remove<records::TableParam>);
  routes.project.get("/projects/{project}/collections/{collection}/tables/{table}/download",
                     {"download_74", "Tables", "Download a table as a parquet file"},
                     tables::table_download_service(r.db, r.authz, r.storage, *r.blocking), download,
                     io::path<records::TableParam>, io::query<records::AtTimeParam, records::UncommittedParam>,
                     io::file("200", {"application/vnd.apache.parquet"}));
  // No path record is given, although the path holds {project}; the collection list below has to
  // name CollectionParam because it also needs the collection.
  routes.project.get("/projects/{project}/tables", {"list_75", "Tables", "List tables"},
                     tables::table_list_all_service(r.db, r.authz), list<>);
  routes.project.get("/projects/{project}/collections/{collection}/tables",
                     {"list_by_collection_76", "Tables", "List tables for a collection"},
                     tables::table_list_by_collection_service(r.db, r.authz), list<records::CollectionParam>);
  // The project's and a collection's tables as of a time: no route serves them, they are built all the same.
  routes.keep(tables::table_list_service(r.db, r.authz));
  routes.keep(tables::table_list_by_collection_at_service(r.db, r.authz));
  // io::list describes the parameters that list_params_extract reads, and io::query adds the time
  // that data_versions takes after them.
  routes.project.get("/projects/{project}/collections/{collection}/tables/{table}/data-versions",
                     {"list_data_versions_77", "Tables",
                      "List data versions for a table (logical identity + currently-bound physical)"},
                     tables::table_data_version_list_service(r.db, r.authz), data_versions,
                     io::path<records::TableParam>, io::list, io::query<records::AtTimeParam>,
                     io::envelope<Responder::List>);
  // Sampling also needs r.samples, which is dereferenced here and so must be set. The five query
  // records are those the handler extracts, and the three media types are those sample_answer can
  // set.
  routes.project.get("/projects/{project}/collections/{collection}/tables/{table}/sample",
                     {"sample_78", "Tables", "Get a sample of a table"},
                     tables::table_sample_service(r.db, r.authz, r.storage, *r.samples, *r.blocking), sample,
                     io::path<records::TableParam>,
                     io::query<records::AtTimeParam, records::SampleOffsetLenParam, records::FileFormatParam,
                               records::SqlParam, records::UncommittedParam>,
                     io::file("200", {"application/vnd.apache.parquet", "text/csv", "application/x-ndjson"}));
  routes.project.get("/projects/{project}/collections/{collection}/tables/{table}/schema",
                     {"schema_79", "Tables", "Get the schema of a table"},
                     tables::table_schema_service(r.db, r.authz, r.storage, *r.blocking), schema,
                     io::path<records::TableParam>, io::query<records::AtTimeParam, records::UncommittedParam>,
                     io::envelope<Responder::Get>);
}

} // namespace qx::apiserver::handlers
