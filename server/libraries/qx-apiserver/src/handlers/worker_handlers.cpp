// The worker area: the workers the caller may see, and a worker's logs as a byte stream; on the
// internal API, a worker's report on itself and the input a worker pulls.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/runs/workers/worker_callback.hpp"
#include "qx/runs/workers/worker_message.hpp"
#include "qx/runs/workers/worker_services.hpp"

namespace qx::apiserver::handlers {

namespace {

// The caller's context, the worker of the path, then the kinds and attempts of the query.
asio::awaitable<Response> worker_logs(runs::WorkerLogsService service, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<runs::WorkerLogsService>(request));
  QX_CO_TAKE(auto path, path_extract<runs::WorkerParam>(request));
  QX_CO_TAKE(auto query, query_extract<records::WorkerLogsQueryParams>(request));
  records::ReadRequest<runs::WorkerLogsParams> read{
      caller.context, runs::WorkerLogsParams{path.worker, std::move(query.extension), std::move(query.retry)}};
  QX_CO_TAKE(auto outcome, co_await service.call(std::move(read)));
  Response answer{.status = 200, .headers = {}, .body = {}, .body_stream = std::move(outcome.data.stream)};
  answer.headers.set("content-type", "application/octet-stream");
  co_return answer;
}

} // namespace

void worker_routes(RouteTable& routes, const Resources& r) {
  routes.main.get("/workers", {"list_94", "Workers", "List worker messages"}, runs::worker_list_service(r.db, r.authz),
                  list<>);
  routes.main.get("/workers/{worker}/logs", {"logs_95", "Workers", "Read worker message logs"},
                  runs::worker_logs_service(r.db, r.authz, r.bridge), worker_logs, io::path<runs::WorkerParam>,
                  io::query<records::WorkerLogsQueryParams>, io::file("200", {"application/octet-stream"}));
  routes.main.get("/workers/{worker}/logs/tail", {"logs_tail_96", "Workers", "Tail worker message logs"},
                  runs::worker_tail_service(r.db, r.authz, r.bridge), worker_logs, io::path<runs::WorkerParam>,
                  io::query<records::WorkerLogsQueryParams>, io::file("200", {"application/octet-stream"}));
  routes.internal.post(
      "/internal/workers/{worker_id}", {"worker_callback_41", "Internal", "Callback endpoint for workers"},
      runs::worker_callback_service(r.db), update<records::WorkerIdParam, records::ResponseMessagePayload>);
  routes.internal.get("/internal/workers/{worker_id}/message",
                      {"worker_message_42", "Internal", "Resolve and return a worker's message (kubernetes pull path)"},
                      runs::worker_message_service(r.db, r.storage), read<records::WorkerIdParam>);
}

} // namespace qx::apiserver::handlers
