// The metrics area: the work finished in a time window, the runs in flight now and a snapshot of
// both, for one project (under project resolution) or for every project the caller may view. The
// query is read and checked before any service runs, so a refused query costs no connection.
#include "handlers/handler_support.hpp"
#include "qx/objects/clock.hpp"
#include "qx/projects/metrics_services.hpp"
#include "qx/records/metrics.hpp"

namespace qx::apiserver::handlers {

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

std::expected<projects::MetricsRequest, Response> metrics_params(const Request& request) {
  auto query = QX_TRY(metrics_query_extract<records::MetricsQuery>(request));
  return converted(projects::metrics_request_from_query(query, objects::now_millis()));
}

std::expected<projects::InflightRequest, Response> inflight_params(const Request& request) {
  auto query = QX_TRY(metrics_query_extract<records::InflightQuery>(request));
  return converted(projects::inflight_request_from_query(query));
}

std::expected<projects::SnapshotRequest, Response> snapshot_params(const Request& request) {
  auto query = QX_TRY(metrics_query_extract<records::MetricsQuery>(request));
  auto inflight = QX_TRY(metrics_query_extract<records::InflightStatusQuery>(request));
  return converted(projects::snapshot_request_from_queries(query, inflight, objects::now_millis()));
}

// The caller's context, the resolved project on a project's route, then the report's request from
// the query.
template <auto params_of, class Service> asio::awaitable<Response> report(Service service, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<Service>(request));
  QX_CO_TAKE(auto params, params_of(request));
  auto call =
      service_request<Service>(caller, records::ReadRequest<decltype(params)>{caller.context, std::move(params)});
  auto served = co_await service.call(std::move(call));
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

void metrics_project_routes(RouteTable& routes, const ApiServerResources& r) {
  const projects::MetricsResources metrics{r.db, r.authz};
  routes.project.get("/projects/{project}/metrics",
                     {"get_metrics_47", "Metrics", "Consolidated operational metrics: nodes + edges over a window"},
                     projects::project_metrics_service(metrics),
                     report<metrics_params, projects::ProjectMetricsService>, io::query<records::MetricsQuery>,
                     io::envelope<Responder::Get>);
  routes.project.get(
      "/projects/{project}/inflight", {"get_inflight_48", "Metrics", "Point-in-time count of in-flight runs"},
      projects::project_inflight_service(metrics), report<inflight_params, projects::ProjectInflightService>,
      io::query<records::InflightQuery>, io::envelope<Responder::Get>);
  routes.project.get("/projects/{project}/snapshot",
                     {"get_snapshot_49", "Metrics", "Combined `/metrics` + `/inflight` on one DB connection"},
                     projects::project_snapshot_service(metrics),
                     report<snapshot_params, projects::ProjectSnapshotService>,
                     io::query<records::MetricsQuery, records::InflightStatusQuery>, io::envelope<Responder::Get>);
}

void metrics_global_routes(RouteTable& routes, const ApiServerResources& r) {
  const projects::MetricsResources metrics{r.db, r.authz};
  routes.main.get(
      "/metrics",
      {"get_metrics_global_50", "Metrics", "Cross-project operational metrics: nodes + edges over a window"},
      projects::global_metrics_service(metrics), report<metrics_params, projects::GlobalMetricsService>,
      io::query<records::MetricsQuery>, io::envelope<Responder::Get>);
  routes.main.get("/inflight",
                  {"get_inflight_global_51", "Metrics", "Cross-project point-in-time count of in-flight runs"},
                  projects::global_inflight_service(metrics), report<inflight_params, projects::GlobalInflightService>,
                  io::query<records::InflightQuery>, io::envelope<Responder::Get>);
  routes.main.get(
      "/snapshot",
      {"get_snapshot_global_52", "Metrics", "Cross-project combined `/metrics` + `/inflight` on one DB connection"},
      projects::global_snapshot_service(metrics), report<snapshot_params, projects::GlobalSnapshotService>,
      io::query<records::MetricsQuery, records::InflightStatusQuery>, io::envelope<Responder::Get>);
}

} // namespace qx::apiserver::handlers
