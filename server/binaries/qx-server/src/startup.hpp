#pragma once
// The server's start-up: the stages that bring it from the loaded configuration to the servers
// handed to the runner, and the pieces of those stages that tests reach on their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/api_context.hpp"
#include "qx/common/database_config.hpp"
#include "qx/database/db_error.hpp"
#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/http/http.hpp"
#include "qx/http/router.hpp"
#include "qx/objects/types/addresses.hpp"
#include "qx/process/launcher.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qx::security {
class HashingPool;
}
namespace qx::authz {
class RbacRegistry;
class SqlRbacSource;
} // namespace qx::authz
namespace qx::bridge {
class BridgeProvider;
using BridgeProviderHandle = std::shared_ptr<BridgeProvider>;
} // namespace qx::bridge
namespace qx::access {
struct RuntimeContext;
}
namespace qx::functions {
class SchedulerNotify;
}
namespace qx::storage {
class Storage;
}

namespace qx::server {

// The whole start-up, run by the launcher; the exit index: 0 after a clean stop, 4 after a failed
// stage or a runner that finished with errors.
boost::asio::awaitable<int> apiserver_start(process::Params params, storage::Config config);

// The alternate, multi-line form of a one-line debug text: each field of a record, tuple or list on
// a line of its own, indented by four blanks per level and followed by a comma. A text whose
// brackets do not balance, or that is on several lines already, is returned unchanged.
std::string pretty_debug(std::string_view text);

// --- Database readiness ---------------------------------------------------------------------------

using ServingPools = std::map<std::string, std::shared_ptr<database::ServingPool>, std::less<>>;

// Every registered component has an entry and every entry names a registered component.
std::expected<void, database::DbError> validate_database_config(const std::map<std::string, common::DbConfig>& entries);

// The connection settings of a component's entry. A password "${embedded}" is read from the local
// instance's owner-password file of the role.
std::expected<database::ServingPoolSettings, database::DbError> serving_settings(const common::DbConfig& entry);

// One serving pool per registered component, in registry order.
boost::asio::awaitable<std::expected<ServingPools, database::DbError>>
open_serving_pools(const std::map<std::string, common::DbConfig>& entries);

// Each registered component's start-up check on its pool, in registry order.
boost::asio::awaitable<std::expected<void, database::DbError>> check_components(const ServingPools& pools);

// --- Identifier generators ------------------------------------------------------------------------

// Seeds every dated identifier generator from the newest identifier of its dated form stored in the
// catalog (legacy ids are ignored), in one transaction that sees every project's rows.
boost::asio::awaitable<Result<void>> init_logic_ids(const database::ServingPool& pool);

// --- Authorization extensions ---------------------------------------------------------------------

// The permission registry with the agent store's kind, once the administrator's extension grants and
// the agent's identity and session are stored and the configured security mode accepts the catalog.
boost::asio::awaitable<Result<std::shared_ptr<const authz::RbacRegistry>>>
enable_authz_extensions(database::ServingPool& pool, const storage::Config& config, security::HashingPool& hashing);

// --- Bridge provider and services ----------------------------------------------------------------

// The bridge of the orchestrator. File mode: the etc folder is the "etc" of the instance descriptor,
// else the "--etc" argument, else "etc" in the working directory, and is created; the connections
// folder is the bridge's own choice. Kubernetes mode: the pod context, the cluster client, the pod
// templates and the instance configuration (a failure carries the Kubernetes error whole).
boost::asio::awaitable<Result<bridge::BridgeProviderHandle>> create_bridge_provider(objects::Orchestrator orchestrator,
                                                                                    const process::Params& params,
                                                                                    boost::asio::thread_pool& blocking);

// The shared values the services are built from; the start-up keeps them.
using apiserver::ApiServerResources;

// --- Routers --------------------------------------------------------------------------------------

// Where the bearer-token and project-resolution layers are applied to the routes that need them.
struct RouteLayers {
  // Wraps the routes that need a bearer access token (the main group with the project-scoped group).
  apiserver::Layer authorization;
  // Wraps the project-scoped routes, inside the bearer-token layer.
  apiserver::Layer project_resolver;
  // Wraps the internal routes.
  apiserver::Layer internal_token;
};

// The public router: the unauthenticated routes (ping), the guarded groups, the API fallbacks and
// the web user interface, under the router-wide layers.
Result<apiserver::Handler> build_public_router(const RouteLayers& layers, apiserver::RouteGroups& routes,
                                               std::chrono::seconds request_timeout);
// The internal router: the internal routes under "/api/v1", its not-found fallback, the router-wide
// layers without compression.
Result<apiserver::Handler> build_internal_router(const RouteLayers& layers, apiserver::RouteGroups& routes,
                                                 std::chrono::seconds request_timeout);

// --- Internal endpoint ----------------------------------------------------------------------------

// The authority workers call back on: the advertised host (its port dropped) or the first bound
// address, with the first bound address's port. Fails on an empty list or a text that is not a URI
// authority.
Result<std::string> internal_endpoint_authority(const std::vector<objects::SocketAddress>& bound,
                                                const std::optional<std::string>& advertised_host);

} // namespace qx::server
