#pragma once
// The operational reports: the metrics of the work finished in a time window (nodes and edges per
// time bucket), the runs in flight now, and a snapshot of both on one connection; each for one
// project or for every project the caller may view. Only the metrics answers kept for closed buckets
// are written (queries::metrics_window_parts).

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/metrics.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::projects {

namespace asio = boost::asio;

// A valid metrics request: the window [start_ms, end_ms), the statuses to aggregate (each once, all
// ended) and the id filters; empty filters add no condition.
struct MetricsRequest {
  std::vector<objects::CollectionId> collection;
  std::vector<objects::CollectionId> collection_exclude;
  std::vector<objects::GroupId> group;
  std::vector<objects::GroupId> group_exclude;
  std::vector<objects::LogicalFunctionRunStatus> statuses;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  objects::Dim dim = objects::Dim::Collection;
  objects::WindowUnit unit = objects::WindowUnit::Day;
};

// A valid in-flight request: statuses each once and all in flight; none means every in-flight one.
struct InflightRequest {
  std::vector<objects::CollectionId> collection;
  std::vector<objects::CollectionId> collection_exclude;
  std::vector<objects::GroupId> group;
  std::vector<objects::GroupId> group_exclude;
  std::vector<objects::LogicalFunctionRunStatus> statuses;
};

struct SnapshotRequest {
  MetricsRequest metrics;
  InflightRequest inflight;
};

// The conversions of the query records; `now_ms` is the right edge when the query gives no `from`.
// A `from`, or a window start, outside the calendar's range is the TimestampError input error.
Result<MetricsRequest> metrics_request_from_query(const records::MetricsQuery& query, std::int64_t now_ms);
Result<InflightRequest> inflight_request_from_query(const records::InflightQuery& query);
// The in-flight statuses are checked first, so their refusal comes before any of the window's.
Result<SnapshotRequest> snapshot_request_from_queries(const records::MetricsQuery& query,
                                                      const records::InflightStatusQuery& inflight,
                                                      std::int64_t now_ms);

// The answers from the request's connection, kept to the visible projects. With a keeper, the
// metrics of closed buckets are read from, and kept as, the answers the keeper's writer keeps.
asio::awaitable<Result<records::MetricsResponse>>
metrics_response(tower::ApiConnection& db, const MetricsRequest& request, const authz::VisibleProjects& visible,
                 const database::ServingPool* keeper = nullptr);
asio::awaitable<Result<records::InflightResponse>>
inflight_response(tower::ApiConnection& db, const InflightRequest& request, const authz::VisibleProjects& visible);

template <class Params, class Answer, class Scope>
using ReportService =
    tower::ContextService<records::ReadRequest<Params>, Answer, tower::ProvideService<authz::SqlRbacSource>,
                          tower::ConnectionService, Scope>;

// One project's reports, under its scope; the caller must be able to view the project.
using ProjectMetricsService = ReportService<MetricsRequest, records::MetricsResponse, tower::ProjectScopeService>;
using ProjectInflightService = ReportService<InflightRequest, records::InflightResponse, tower::ProjectScopeService>;
using ProjectSnapshotService = ReportService<SnapshotRequest, records::SnapshotResponse, tower::ProjectScopeService>;
// Every project's reports, kept to the projects the caller may view.
using GlobalMetricsService = ReportService<MetricsRequest, records::MetricsResponse, tower::SystemScopeService>;
using GlobalInflightService = ReportService<InflightRequest, records::InflightResponse, tower::SystemScopeService>;
using GlobalSnapshotService = ReportService<SnapshotRequest, records::SnapshotResponse, tower::SystemScopeService>;

struct MetricsResources {
  std::shared_ptr<database::ServingPool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

ProjectInflightService project_inflight_service(const MetricsResources& resources);
ProjectMetricsService project_metrics_service(const MetricsResources& resources);
ProjectSnapshotService project_snapshot_service(const MetricsResources& resources);
GlobalInflightService global_inflight_service(const MetricsResources& resources);
GlobalMetricsService global_metrics_service(const MetricsResources& resources);
GlobalSnapshotService global_snapshot_service(const MetricsResources& resources);

} // namespace qx::projects
