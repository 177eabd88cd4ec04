#pragma once
// The connection of a catalog collection with the values of its secrets and variables, for the AI
// agent service's identity alone: the caller is checked first, then the project is resolved by its
// name (every project visible), then the collection is looked up inside that project's scope, and
// last the connection store is read. Nothing of the answer is logged; its diagnostic form redacts values.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/bridge/provider.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"
#include "qz/aiagent/services/frame.hpp"

namespace qz::aiagent {

// The project by its name, checked as the path is read; the collection reference ("~" and an id, or
// a name) as received.
struct HydratedConnParam {
  objects::ProjectName project;
  std::string conn_name;
};
QX_RECORD(HydratedConnParam, (project, conn_name))

struct HydratedTarget {
  objects::CollectionIdName collection;
  records::RequestContext context;
  ProjectId project_id;
};

using HydratedTargetService =
    tower::ContextService<records::ReadRequest<HydratedConnParam>, HydratedTarget, tower::ProvideService<>,
                          tower::ConnectionService, tower::SystemScopeService>;
using HydratedCollectionService =
    tower::ContextService<records::ReadRequest<records::CollectionParam>, ConnectionId, tower::ProvideService<>,
                          tower::ConnectionService, tower::ProjectScopeService>;

// Both over the catalog's pool.
HydratedTargetService hydrated_target_service(std::shared_ptr<CatalogPool> catalog);
HydratedCollectionService hydrated_collection_service(std::shared_ptr<CatalogPool> catalog);

// The two pipelines one after the other, then the store's read. The answer's context is empty.
class HydratedConnectionService {
public:
  using Request = records::ReadRequest<HydratedConnParam>;
  using Response = records::CtxResponse<qx::bridge::ConnectionHydrated>;

  HydratedConnectionService(HydratedTargetService target, HydratedCollectionService collection,
                            qx::bridge::BridgeProviderHandle bridge);

  boost::asio::awaitable<Result<Response>> call(Request request) const;

private:
  HydratedTargetService target_;
  HydratedCollectionService collection_;
  qx::bridge::BridgeProviderHandle bridge_;
};

// Only the AI agent service's identity reads secrets; no grant is consulted.
Result<void> require_agent_identity(const records::RequestContext& context);

} // namespace qz::aiagent
