#pragma once
// Listing, creating, updating and deleting collections. A source or destination collection carries a
// connection: a `connections` row in the catalog and its document, secrets and vars in the bridge's
// connection store, which lies outside the catalog's transactions. The services that touch both plan
// first (reading only), then change the store, then write the catalog in one transaction, and undo the
// store change when that transaction does not commit.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/error.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::projects {

namespace asio = boost::asio;

// The refusal of an update that changes nothing.
struct CollectionError {
  static constexpr std::string_view type_name = "CollectionError";
  enum class Kind : std::uint16_t { UpdateRequestHasNothingToUpdate = 0 };

  Kind kind;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// What an incoming connection triple says, once validated: the connector kind and the entries sent
// without a value (which ask to keep the stored value), in request order.
struct ConnectionDocument {
  objects::ConnectionKind kind;
  std::vector<std::string> keep_secrets;
  std::vector<std::string> keep_vars;
};

// The document must be an object with a string "type"; no key may appear twice across secrets and vars.
Result<ConnectionDocument> derive_connection_document(const boost::json::value& connection,
                                                      const std::vector<records::KeyValue>& secrets,
                                                      const std::vector<records::KeyValue>& vars);

// Rewrites the stored document's "name", keeping every stored secret and var value.
asio::awaitable<Result<void>> rename_stored_connection(bridge::ConnectionStore& store, objects::ProjectId project_id,
                                                       objects::ConnectionId connection_id,
                                                       objects::CollectionId collection_id,
                                                       objects::CollectionName new_name);

// ---- plan, then write -----------------------------------------------------------------------------

// Whether what follows the plan stops when the request ends, or runs to its end regardless: once the
// store has changed, the catalog write that goes with it (or the undo of the store change) must not
// be cut short.
enum class AfterPlan : bool { StopsWithRequest, RunsToEnd };

// The catalog write of a service whose plan changes only the connection store.
struct NoCatalogWrite {};

// A service in two parts: `Plan` reads and decides, in a connection of its own; `finish` then changes
// the store and runs `Write`, the catalog's transaction, with the plan. Defined in the library, for
// the four services below.
template <class Plan, class Write, class Data, AfterPlan after> class PlanThenWriteService {
public:
  using Request = typename Plan::Request;
  using Response = records::CtxResponse<Data>;
  using Planned = decltype(std::declval<typename Plan::Response>().data);
  using Finish = asio::awaitable<Result<Response>> (*)(Write write, bridge::BridgeProviderHandle bridge,
                                                       records::RequestContext context, objects::ProjectId project_id,
                                                       Planned planned);

  PlanThenWriteService(Plan plan, Write write, bridge::BridgeProviderHandle bridge, Finish finish);
  asio::awaitable<Result<Response>> call(Request request) const;

private:
  Plan plan_;
  Write write_;
  bridge::BridgeProviderHandle bridge_;
  Finish finish_;
};

// ---- connection upsert -----------------------------------------------------------------------------

// What the upsert found in the catalog for the request's document.
struct ConnectionResolution {
  records::ConnectionDB connection;
  ConnectionDocument document;
  objects::CollectionName collection_name;
  objects::CollectionId collection_id;
  // What the request sends to the store.
  records::ConnectionUpsert upsert;
};

using ConnectionUpsertPlanService =
    tower::ContextService<records::UpdateRequest<records::CollectionParam, records::ConnectionUpsert>,
                          ConnectionResolution, tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

// Replaces a source or destination collection's stored connection; its connector kind never changes.
using ConnectionUpsertService = PlanThenWriteService<ConnectionUpsertPlanService, NoCatalogWrite,
                                                     records::ConnectionRead, AfterPlan::StopsWithRequest>;

ConnectionUpsertService connection_upsert_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge);

// ---- list ------------------------------------------------------------------------------------------

using CollectionListService =
    tower::ContextService<records::ListRequest<>, objects::ListResponse<records::CollectionRead>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::SystemScopeService>;

CollectionListService collection_list_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac);

// ---- create ----------------------------------------------------------------------------------------

// What the create writes, decided before anything is written.
struct CollectionCreatePlan {
  records::CollectionCreate create;
  std::optional<records::ConnectionDB> connection;
  objects::CollectionId collection_id;
  objects::GroupId group_id;
  objects::CollectionType collection_type;
};

using CollectionCreatePlanService =
    tower::ContextService<records::CreateRequest<std::monostate, records::CollectionCreate>, CollectionCreatePlan,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;
using CollectionCreateWriteService =
    tower::ContextService<records::CreateRequest<std::monostate, CollectionCreatePlan>, records::CollectionRead,
                          tower::ProvideService<>, tower::TransactionService, tower::ProjectScopeService>;

using CollectionCreateService = PlanThenWriteService<CollectionCreatePlanService, CollectionCreateWriteService,
                                                     records::CollectionRead, AfterPlan::RunsToEnd>;

CollectionCreateService collection_create_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge);

// ---- update ----------------------------------------------------------------------------------------

// The values an update writes into the collection's row.
struct CollectionUpdateDB {
  objects::CollectionName name;
  objects::Description description;
  std::optional<objects::BasePath> base_path;
  objects::AtTime modified_on;
  objects::UserId modified_by_id;
};

// The rename of the stored connection that follows a rename of its collection.
struct ConnectionRenamePlan {
  objects::CollectionName old_name;
  objects::CollectionName new_name;
  objects::ConnectionId connection_id;
  objects::CollectionId collection_id;
};

struct CollectionUpdatePlan {
  CollectionUpdateDB update;
  std::optional<ConnectionRenamePlan> rename;
  objects::CollectionId collection_id;
};

using CollectionUpdatePlanService =
    tower::ContextService<records::UpdateRequest<records::CollectionParam, records::CollectionUpdate>,
                          CollectionUpdatePlan, tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;
using CollectionUpdateWriteService =
    tower::ContextService<records::UpdateRequest<std::monostate, CollectionUpdatePlan>, records::CollectionRead,
                          tower::ProvideService<>, tower::TransactionService, tower::ProjectScopeService>;

using CollectionUpdateService = PlanThenWriteService<CollectionUpdatePlanService, CollectionUpdateWriteService,
                                                     records::CollectionRead, AfterPlan::RunsToEnd>;

CollectionUpdateService collection_update_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge);

// ---- delete ----------------------------------------------------------------------------------------

using CollectionDeleteLookupService =
    tower::ContextService<records::DeleteRequest<records::CollectionParam>, records::ActiveCollectionDB,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;
using CollectionDeletionService =
    tower::ContextService<records::UpdateRequest<std::monostate, records::ActiveCollectionDB>, std::monostate,
                          tower::ProvideService<>, tower::TransactionService, tower::ProjectScopeService>;

using CollectionDeleteService = PlanThenWriteService<CollectionDeleteLookupService, CollectionDeletionService,
                                                     std::monostate, AfterPlan::RunsToEnd>;

CollectionDeleteService collection_delete_service(std::shared_ptr<database::ServingPool> pool,
                                                  std::shared_ptr<authz::SqlRbacSource> rbac,
                                                  bridge::BridgeProviderHandle bridge);

} // namespace qx::projects
