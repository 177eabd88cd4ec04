// The worker area: the workers the caller may see, and a worker's logs as a byte stream; on the
// internal API, a worker's report on itself and the input a worker pulls.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/services/workers/worker_callback.hpp"
#include "qx/services/workers/worker_message.hpp"
#include "qx/services/workers/worker_services.hpp"

namespace qx::apiserver {

struct WorkerServices {
  services::WorkerListService list;
  services::WorkerLogsService logs;
  services::WorkerLogsService tail;
  services::WorkerCallbackService callback;
  services::WorkerMessageService message;
};

std::shared_ptr<const WorkerServices> worker_services(const ApiServerResources& r) {
  return std::make_shared<const WorkerServices>(WorkerServices{
      services::worker_list_service(r.db, r.authz), services::worker_logs_service(r.db, r.authz, r.bridge),
      services::worker_tail_service(r.db, r.authz, r.bridge), services::worker_callback_service(r.db),
      services::worker_message_service(r.db, r.storage)});
}

namespace handlers {
namespace {

// The caller's context, the worker of the path, then the kinds and attempts of the query.
asio::awaitable<Response> worker_logs_answer(AreaHandle<WorkerServices> area,
                                             services::WorkerLogsService WorkerServices::*service, Request request) {
  auto in = path_inputs<dxo::WorkerParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto query = query_extract<dxo::WorkerLogsQueryParams>(request);
  if (!query)
    co_return std::move(query).error();
  dxo::ReadRequest<dxo::WorkerLogsParams> read{
      in->context, dxo::WorkerLogsParams{in->path.worker, std::move(query->extension), std::move(query->retry)}};
  auto outcome = co_await ((*area).*service).call(std::move(read));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  Response answer{.status = 200, .headers = {}, .body = {}, .body_stream = std::move(outcome->data.stream)};
  answer.headers.set("content-type", "application/octet-stream");
  co_return answer;
}

asio::awaitable<Response> worker_callback(AreaHandle<WorkerServices> area, Request request) {
  auto in = path_inputs<dxo::WorkerIdParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::ResponseMessagePayload>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::WorkerCallbackRequest update{in->context, std::move(in->path), std::move(*body)};
  auto served = co_await area->callback.call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

} // namespace

// POST /internal/workers/{worker_id}
Handler worker_callback_41(AreaHandle<WorkerServices> area) {
  return [area = std::move(area)](Request request) { return worker_callback(area, std::move(request)); };
}

// GET /internal/workers/{worker_id}/message
Handler worker_message_42(AreaHandle<WorkerServices> area) {
  return [area = std::move(area)](Request request) {
    return read_call<dxo::WorkerIdParam>(area, &WorkerServices::message, std::move(request));
  };
}

// GET /workers
Handler list_94(AreaHandle<WorkerServices> area) {
  return
      [area = std::move(area)](Request request) { return list_call(area, &WorkerServices::list, std::move(request)); };
}

// GET /workers/{worker}/logs
Handler logs_95(AreaHandle<WorkerServices> area) {
  return [area = std::move(area)](Request request) {
    return worker_logs_answer(area, &WorkerServices::logs, std::move(request));
  };
}

// GET /workers/{worker}/logs/tail
Handler logs_tail_96(AreaHandle<WorkerServices> area) {
  return [area = std::move(area)](Request request) {
    return worker_logs_answer(area, &WorkerServices::tail, std::move(request));
  };
}

} // namespace handlers

void worker_routes(RouteGroups& routes, std::shared_ptr<const WorkerServices> area) {
  routes.main.route(Method::Get, "/workers", handlers::list_94(area));
  routes.main.route(Method::Get, "/workers/{worker}/logs", handlers::logs_95(area));
  routes.main.route(Method::Get, "/workers/{worker}/logs/tail", handlers::logs_tail_96(area));
  routes.internal.route(Method::Post, "/internal/workers/{worker_id}", handlers::worker_callback_41(area));
  routes.internal.route(Method::Get, "/internal/workers/{worker_id}/message",
                        handlers::worker_message_42(std::move(area)));
}

} // namespace qx::apiserver
