// The worker area: the workers the caller may see, and a worker's logs as a byte stream.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/runs/workers/worker_services.hpp"

namespace qx::apiserver::handlers {

namespace {

// The caller's context, the worker of the path, then the kinds and attempts of the query.
asio::awaitable<Response> worker_logs(runs::WorkerLogsService service, Request& request) {
  // The caller, the path and the query are read in this order, before the service is called.
  QX_CO_TAKE(auto caller, caller_of<runs::WorkerLogsService>(request));
  QX_CO_TAKE(auto path, path_extract<runs::WorkerParam>(request));
  QX_CO_TAKE(auto query, query_extract<records::WorkerLogsQueryParams>(request));
  // The two query members are moved into the request, so query must not be read after this
  // statement.
  records::ReadRequest<runs::WorkerLogsParams> read{
      caller.context, runs::WorkerLogsParams{path.worker, std::move(query.extension), std::move(query.retry)}};
  QX_CO_TAKE(auto outcome, co_await service.call(std::move(read)));
  // The service's stream becomes the body_stream and the plain body stays empty, so the logs are
  // not gathered into one text here.
  Response answer{.status = 200, .headers = {}, .body = {}, .body_stream = std::move(outcome.data.stream)};
  // Set by hand because this handler builds its own Response. It is the media type both log routes
  // declare through io::file, so the three places change together.
  answer.headers.set("content-type", "application/octet-stream");
  co_return answer;
}

} // namespace

void worker_routes(RouteTable& routes, const ApiServerResources& r) {
  // The list needs no handler of its own, as the generic list<> serves it.
  routes.main.get("/workers", {"list_94", "Workers", "List worker messages"}, runs::worker_list_service(r.db, r.authz),
                  list<>);
  routes.main.get("/workers/{worker}/logs", {"logs_95", "Workers", "Read worker message logs"},
                  runs::worker_logs_service(r.db, r.authz, r.bridge), worker_logs, io::path<runs::WorkerParam>,
                  io::query<records::WorkerLogsQueryParams>, io::file("200", {"application/octet-stream"}));
  // Shares worker_logs with the route above and differs in its service, so that handler must hold
  // nothing particular to either.
  routes.main.get("/workers/{worker}/logs/tail", {"logs_tail_96", "Workers", "Tail worker message logs"},
                  runs::worker_tail_service(r.db, r.authz, r.bridge), worker_logs, io::path<runs::WorkerParam>,
                  io::query<records::WorkerLogsQueryParams>, io::file("200", {"application/octet-stream"}));
}

} // namespace qx::apiserver::handlers
