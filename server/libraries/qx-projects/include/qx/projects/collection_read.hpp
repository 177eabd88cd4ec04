#pragma once
// Reading one active collection of the request's project, with the names of its project, group,
// creator and last modifier.

#include <memory>

#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::authz {
class SqlRbacSource;
}

namespace qx::projects {

using CollectionReadService =
    tower::ContextService<records::ReadRequest<records::CollectionParam>, records::CollectionRead,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

CollectionReadService collection_read_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::projects
