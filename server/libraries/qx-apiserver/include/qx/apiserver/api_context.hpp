#pragma once
// The route table of the API: every route with its service, built once at start-up from the
// services' resources. A route is declared once, beside its handler, in its area's file
// (src/handlers/<area>_handlers.cpp); adding one touches that file and its service.

#include <memory>
#include <vector>

#include "qx/apiserver/api_server_resources.hpp"
#include "qx/apiserver/openapi.hpp"
#include "qx/apiserver/transport.hpp"
#include "qx/objects/config_enums.hpp"

namespace qx::apiserver {

// The routes by what guards them. The server assembly puts the layers around each group.
struct RouteGroups {
  // Answered without a bearer token.
  Router unauthenticated;
  // Need a bearer access token.
  Router main;
  // Need a bearer access token and a project resolved from the path.
  Router project;
  // The worker-facing routes under the internal server, behind the internal token.
  Router internal;
  // Every route's described operation, in declaration order: what the API description documents
  // are assembled from.
  std::vector<DescribedOperation> described;
  // The services built with the routes' that no route serves, kept as long as the routes.
  std::vector<std::shared_ptr<const void>> unrouted;
};

// Every area's routes, with the liveness probe. The security mode decides which access-management
// routes exist: the role, role permission and user-role routes in "rbac", the permission grants in
// "simple"; the others are not routed at all.
RouteGroups route_groups(const apiserver::ApiServerResources& resources, objects::SecurityMode security_mode);

} // namespace qx::apiserver
