/*
 * Serves metrics, in-flight and snapshot reports, each for one project or for all projects the
 * requester may see. The project reports check the view permission and then switch the row filter
 * off; the global ones work out the visible projects and leave the confinement to that filter.
 * Both kinds end in metrics_response, inflight_response or, for a snapshot, one after the other.
 * The factories join each report with the pool and the access rules.
 */
#include "qx/projects/metrics_services.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

// The project's scope confines every statement to the project, so nothing more is filtered out.
const authz::VisibleProjects every_project{.all = true, .ids = {}};

// A template because each service has its own context type; it needs only project_id from it. It
// must pass before the query runs, as every_project hides no rows.
template <class Ctx> asio::awaitable<Result<void>> require_view(Ctx& ctx) {
  co_return co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id));
}

// Both halves on the request's one connection, metrics first; either failing fails the snapshot.
asio::awaitable<Result<records::SnapshotResponse>> snapshot(tower::ApiConnection& db, const SnapshotRequest& request,
                                                            const authz::VisibleProjects& visible,
                                                            const database::ServingPool& keeper) {
  // Each half takes its own part of the request, so the two can carry different filters.
  QX_CO_TRY(auto metrics, co_await metrics_response(db, request.metrics, visible, &keeper));
  QX_CO_TRY(auto inflight, co_await inflight_response(db, request.inflight, visible));
  co_return records::SnapshotResponse{std::move(metrics), std::move(inflight)};
}

asio::awaitable<Result<records::MetricsResponse>> project_metrics(ProjectMetricsService::Ctx& ctx,
                                                                  const database::ServingPool& keeper) {
  // A refusal ends the coroutine here, before any metrics are read.
  QX_CO_CHECK(co_await require_view(ctx));
  co_return co_await metrics_response(*ctx.connection, ctx.request.params, every_project, &keeper);
}

// Takes no keeper, unlike the metrics reports, so its factory passes it on directly.
asio::awaitable<Result<records::InflightResponse>> project_inflight(ProjectInflightService::Ctx& ctx) {
  QX_CO_CHECK(co_await require_view(ctx));
  co_return co_await inflight_response(*ctx.connection, ctx.request.params, every_project);
}

asio::awaitable<Result<records::SnapshotResponse>> project_snapshot(ProjectSnapshotService::Ctx& ctx,
                                                                    const database::ServingPool& keeper) {
  // One check covers both halves of the snapshot.
  QX_CO_CHECK(co_await require_view(ctx));
  co_return co_await snapshot(*ctx.connection, ctx.request.params, every_project, keeper);
}

asio::awaitable<Result<records::MetricsResponse>> global_metrics(GlobalMetricsService::Ctx& ctx,
                                                                 const database::ServingPool& keeper) {
  // An empty list of projects is not refused here: the answer then holds only rows without a
  // project.
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  co_return co_await metrics_response(*ctx.connection, ctx.request.params, visible, &keeper);
}

asio::awaitable<Result<records::InflightResponse>> global_inflight(GlobalInflightService::Ctx& ctx) {
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  co_return co_await inflight_response(*ctx.connection, ctx.request.params, visible);
}

asio::awaitable<Result<records::SnapshotResponse>> global_snapshot(GlobalSnapshotService::Ctx& ctx,
                                                                   const database::ServingPool& keeper) {
  // Worked out once and used for both halves, so they show the same projects.
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  co_return co_await snapshot(*ctx.connection, ctx.request.params, visible, keeper);
}

// The metrics reports keep the answers of closed buckets with the pool's writer: the report given the
// resources' pool as its keeper.
template <class Report> auto keeping(const MetricsResources& r, Report report) {
  // The lambda has its own copy of the pool handle and does not refer to r once the factory has
  // returned. It also turns a report of two arguments into the one-argument form the service
  // calls; the handle is dereferenced on each call, so it must be set.
  return [keeper = r.pool, report](auto& ctx) { return report(ctx, *keeper); };
}

} // namespace

ProjectInflightService project_inflight_service(const MetricsResources& r) {
  return ProjectInflightService(r.pool, r.rbac, project_inflight);
}
ProjectMetricsService project_metrics_service(const MetricsResources& r) {
  return ProjectMetricsService(r.pool, r.rbac, keeping(r, project_metrics));
}
ProjectSnapshotService project_snapshot_service(const MetricsResources& r) {
  return ProjectSnapshotService(r.pool, r.rbac, keeping(r, project_snapshot));
}
GlobalInflightService global_inflight_service(const MetricsResources& r) {
  return GlobalInflightService(r.pool, r.rbac, global_inflight);
}
GlobalMetricsService global_metrics_service(const MetricsResources& r) {
  return GlobalMetricsService(r.pool, r.rbac, keeping(r, global_metrics));
}
GlobalSnapshotService global_snapshot_service(const MetricsResources& r) {
  return GlobalSnapshotService(r.pool, r.rbac, keeping(r, global_snapshot));
}

} // namespace qx::projects

// These stand outside the namespace, hence the full names.
QX_SERVICE_ENVELOPE(qx::projects::ProjectMetricsService);
QX_SERVICE_ENVELOPE(qx::projects::ProjectInflightService);
QX_SERVICE_ENVELOPE(qx::projects::ProjectSnapshotService);
QX_SERVICE_ENVELOPE(qx::projects::GlobalMetricsService);
QX_SERVICE_ENVELOPE(qx::projects::GlobalInflightService);
QX_SERVICE_ENVELOPE(qx::projects::GlobalSnapshotService);
