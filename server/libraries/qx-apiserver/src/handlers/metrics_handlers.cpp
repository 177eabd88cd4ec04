// The metrics area: the work finished in a time window, the runs in flight now and a snapshot of
// both, for one project (under project resolution) or for every project the caller may view. The
// query is read and checked before any service runs, so a refused query costs no connection.
#include "handlers/handler_support.hpp"
#include "qx/objects/clock.hpp"
#include "qx/records/metrics.hpp"
#include "qx/services/metrics/metrics_services.hpp"

namespace qx::apiserver {

struct MetricsServices {
  services::ProjectInflightService project_inflight;
  services::ProjectMetricsService project_metrics;
  services::ProjectSnapshotService project_snapshot;
  services::GlobalInflightService global_inflight;
  services::GlobalMetricsService global_metrics;
  services::GlobalSnapshotService global_snapshot;
};

std::shared_ptr<const MetricsServices> metrics_services(const ApiServerResources& r) {
  const services::MetricsResources metrics{r.db, r.authz};
  return std::make_shared<const MetricsServices>(
      MetricsServices{services::project_inflight_service(metrics), services::project_metrics_service(metrics),
                      services::project_snapshot_service(metrics), services::global_inflight_service(metrics),
                      services::global_metrics_service(metrics), services::global_snapshot_service(metrics)});
}

namespace handlers {
namespace {

// A metrics query record: a repeated single-valued key is refused like any unreadable value.
template <class T> std::expected<T, Response> metrics_query_extract(const Request& request) {
  auto value = objects::dxo::read_metrics_query<T>(request.query());
  if (!value)
    return std::unexpected(rejection(400, "Failed to deserialize query string: " + value.error().message(),
                                     "FailedToDeserializeQueryString"));
  return std::move(*value);
}

template <class T> std::expected<T, Response> converted(Result<T> value) {
  if (!value)
    return std::unexpected(error_response(std::move(value).error()));
  return std::move(*value);
}

std::expected<services::MetricsRequest, Response> metrics_params(const Request& request) {
  auto query = QX_TRY(metrics_query_extract<dxo::MetricsQuery>(request));
  return converted(services::metrics_request_from_query(query, objects::now_millis()));
}

std::expected<services::InflightRequest, Response> inflight_params(const Request& request) {
  auto query = QX_TRY(metrics_query_extract<dxo::InflightQuery>(request));
  return converted(services::inflight_request_from_query(query));
}

std::expected<services::SnapshotRequest, Response> snapshot_params(const Request& request) {
  auto query = QX_TRY(metrics_query_extract<dxo::MetricsQuery>(request));
  auto inflight = QX_TRY(metrics_query_extract<dxo::InflightStatusQuery>(request));
  return converted(services::snapshot_request_from_queries(query, inflight, objects::now_millis()));
}

template <class Params> using ParamsReader = std::expected<Params, Response> (*)(const Request&);

// The caller's context, the resolved project, then the report's request from the query.
template <class Params, class Service>
asio::awaitable<Response> project_report(AreaHandle<MetricsServices> area, Service MetricsServices::*service,
                                         ParamsReader<Params> read, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto params = read(request);
  if (!params)
    co_return std::move(params).error();
  typename Service::Request scoped{dxo::ReadRequest<Params>{*context, std::move(*params)}, *project};
  auto served = co_await ((*area).*service).call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Get);
}

template <class Params, class Service>
asio::awaitable<Response> global_report(AreaHandle<MetricsServices> area, Service MetricsServices::*service,
                                        ParamsReader<Params> read, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto params = read(request);
  if (!params)
    co_return std::move(params).error();
  dxo::ReadRequest<Params> read_request{*context, std::move(*params)};
  auto served = co_await ((*area).*service).call(std::move(read_request));
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

// GET /projects/{project}/metrics
Handler get_metrics_47(AreaHandle<MetricsServices> area) {
  return [area = std::move(area)](Request request) {
    return project_report(area, &MetricsServices::project_metrics, &metrics_params, std::move(request));
  };
}

// GET /projects/{project}/inflight
Handler get_inflight_48(AreaHandle<MetricsServices> area) {
  return [area = std::move(area)](Request request) {
    return project_report(area, &MetricsServices::project_inflight, &inflight_params, std::move(request));
  };
}

// GET /projects/{project}/snapshot
Handler get_snapshot_49(AreaHandle<MetricsServices> area) {
  return [area = std::move(area)](Request request) {
    return project_report(area, &MetricsServices::project_snapshot, &snapshot_params, std::move(request));
  };
}

// GET /metrics
Handler get_metrics_global_50(AreaHandle<MetricsServices> area) {
  return [area = std::move(area)](Request request) {
    return global_report(area, &MetricsServices::global_metrics, &metrics_params, std::move(request));
  };
}

// GET /inflight
Handler get_inflight_global_51(AreaHandle<MetricsServices> area) {
  return [area = std::move(area)](Request request) {
    return global_report(area, &MetricsServices::global_inflight, &inflight_params, std::move(request));
  };
}

// GET /snapshot
Handler get_snapshot_global_52(AreaHandle<MetricsServices> area) {
  return [area = std::move(area)](Request request) {
    return global_report(area, &MetricsServices::global_snapshot, &snapshot_params, std::move(request));
  };
}

} // namespace handlers

void metrics_routes(RouteGroups& routes, std::shared_ptr<const MetricsServices> area) {
  routes.project.route(Method::Get, "/projects/{project}/metrics", handlers::get_metrics_47(area));
  routes.project.route(Method::Get, "/projects/{project}/inflight", handlers::get_inflight_48(area));
  routes.project.route(Method::Get, "/projects/{project}/snapshot", handlers::get_snapshot_49(area));
  routes.main.route(Method::Get, "/metrics", handlers::get_metrics_global_50(area));
  routes.main.route(Method::Get, "/inflight", handlers::get_inflight_global_51(area));
  routes.main.route(Method::Get, "/snapshot", handlers::get_snapshot_global_52(std::move(area)));
}

} // namespace qx::apiserver
