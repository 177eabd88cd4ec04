#pragma once
// The connection read service: the stored connection of a source or destination collection, with the
// names of its secrets and variables but never their values.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::projects {

namespace asio = boost::asio;

// The collection's connection id, looked up in the request's project (read only, never committed).
using ConnectionIdLookup = tower::ContextService<records::ReadRequest<records::CollectionParam>, objects::ConnectionId,
                                                 tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                 tower::ProjectScopeService>;

ConnectionIdLookup connection_id_lookup(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac);

// G /projects/{project}/collections/{collection}/connection: the id lookup, then the store's read.
// The answer's context is always empty.
class ConnectionReadService {
public:
  using Request = ConnectionIdLookup::Request; // tower::ScopedRequest<ReadRequest<CollectionParam>>
  using Response = records::CtxResponse<records::ConnectionRead>;

  ConnectionReadService(ConnectionIdLookup lookup, bridge::BridgeProviderHandle bridge);

  asio::awaitable<Result<Response>> call(Request request) const;

private:
  ConnectionIdLookup lookup_;
  bridge::BridgeProviderHandle bridge_;
};

ConnectionReadService connection_read_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              bridge::BridgeProviderHandle bridge);

} // namespace qx::projects
