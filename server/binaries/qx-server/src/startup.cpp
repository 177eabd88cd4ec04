#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "qx/access/auth_services.hpp"
#include "qx/access/runtime_info_service.hpp"
#include "qx/apiserver/agent_proxy_routes.hpp"
#include "qx/apiserver/agent_store_routes.hpp"
#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/authz/session_provider.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/server_runner.hpp"
#include "qx/execution/loops.hpp"
#include "qx/execution/recovery/recovery.hpp"
#include "qx/execution/scheduler/scheduler.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/http/server.hpp"
#include "qx/http/servers.hpp"
#include "qx/projects/metrics_keeper.hpp"
#include "qx/queries/daos/grants.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/security/config.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tables/table_sample.hpp"
#include "qz/aiagent/component.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

namespace asio = boost::asio;

constexpr int status_ok = 0;
constexpr int status_failed = 4;
constexpr std::chrono::seconds graceful_shutdown{30};

unsigned blocking_threads() { return std::max(2U, std::thread::hardware_concurrency()); }
// Each Argon2 hash keeps a core busy for its whole cost: half the cores hash at once (the odd one
// too), at a lower priority than the I/O threads, so that a burst of logins takes the cores the
// requests leave idle. More threads let a login flood take the cores a waking I/O thread finds idle:
// with all but a quarter hashing, ping's p99 during a flood grew from 1-2 times its idle one to 10.
unsigned hashing_threads() { return std::max(1U, (std::thread::hardware_concurrency() + 1) / 2); }
std::shared_ptr<security::HashingPool> password_hashing_pool() {
  return std::make_shared<security::HashingPool>(hashing_threads(), 10);
}

spdlog::logger& log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver");
  return logger;
}

// The one report of a failed stage: its text and the error's multi-line debug form, nested
// errors included.
template <class E> int stage_failed(std::string_view text, const E& error) {
  log().error("{}{}", text, pretty_debug(error.debug()));
  return status_failed;
}

// A configured number of seconds as a timer duration; beyond ten years it waits ten years, which a
// timer can still add to the clock.
std::chrono::milliseconds tick_duration(std::int64_t seconds) {
  constexpr std::int64_t longest = 10LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, longest));
}

struct TickPipelines {
  execution::TickPipeline request;
  execution::TickPipeline dispatch;
  execution::TickPipeline recovery;
};

// One recovery tick per wake of the worker recoverer. Recreating cron and streamer workloads needs the
// scheduler's trigger starts, which only a runtime with a workload observer ever asks for.
execution::TickPipeline recovery_pipeline(const std::shared_ptr<database::ServingPool>& pool,
                                          const storage::Config& config, bridge::BridgeProviderHandle bridge,
                                          std::shared_ptr<functions::SchedulerNotify> notify,
                                          execution::recovery::TriggerStarts starts) {
  namespace recovery = execution::recovery;
  auto settings = std::make_shared<const recovery::RecoveryConfig>(recovery::recovery_config_of(config));
  auto service = std::make_shared<const recovery::RecoveryService>(
      recovery::stale_run_sweep_service(pool, settings), recovery::recovery_candidates_service(pool),
      recovery::recovery_finalize_service(pool), std::move(bridge), std::move(notify), settings, std::move(starts));
  return [service]() { return service->tick(); };
}

// The work of each tick: the request and dispatch ticks of the scheduler, and the worker recovery.
TickPipelines tick_pipelines(const ApiServerResources& r, const storage::Config& config, std::string authority) {
  auto scheduler = std::make_shared<const execution::SchedulerConfig>(
      execution::SchedulerConfig{static_cast<std::uint64_t>(std::max<std::int64_t>(config.max_functions_per_tick, 0)),
                                 tick_duration(config.check_frequency), tick_duration(config.tick_timeout)});
  auto endpoint = std::make_shared<const execution::InternalServerEndpoint>(
      execution::InternalServerEndpoint{std::move(authority)});
  auto starts = execution::recovery::scheduler_trigger_starts(endpoint, r.jwt, r.storage);
  return TickPipelines{
      [read = execution::ready_runs_read_service(r.db, scheduler),
       tick = execution::request_tick_service(r.db, r.storage, r.bridge, std::move(endpoint), r.scheduler_notify, r.jwt,
                                              scheduler),
       memory = std::make_shared<execution::ReadyRunsMemory>(r.scheduler_notify, scheduler->check_frequency)]() {
        return execution::run_request_tick(read, tick, *memory);
      },
      [service = execution::dispatch_tick_service(r.db, r.bridge), bridge = r.bridge]() {
        return execution::run_dispatch_tick(service, *bridge);
      },
      recovery_pipeline(r.db, config, r.bridge, r.scheduler_notify, std::move(starts))};
}

void close_pools(const ServingPools& pools) {
  for (const auto& [name, pool] : pools) {
    pool->rw->close();
    pool->ro->close();
  }
}

// Closes the pools however the start-up ends.
struct PoolsGuard {
  ServingPools pools;
  std::shared_ptr<database::PgPool> grant_loads;
  ~PoolsGuard() {
    close_pools(pools);
    if (grant_loads)
      grant_loads->close();
  }
};

// The hashing settings as the hasher takes them; a value beyond its range stays out of range, so
// the hasher refuses it.
security::PasswordHashingConfig password_hashing(const storage::PasswordHashingConfig& c) {
  auto narrow = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  return security::PasswordHashingConfig{c.algorithm,         narrow(c.version),          narrow(c.memory_cost_mib),
                                         narrow(c.time_cost), narrow(c.parallelism_cost), narrow(c.kdf_len)};
}

} // namespace

std::string pretty_debug(std::string_view text) {
  // A text laid out on lines of its own already (the listeners' errors) is kept as it is.
  if (text.find('\n') != std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t depth = 0;
  auto line = [&](std::size_t level) {
    out += '\n';
    out.append(level * 4, ' ');
  };
  auto next_is = [&](std::size_t i, char c) { return i + 1 < text.size() && text[i + 1] == c; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A quoted text is copied as it is, escapes included.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"')
        end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size())
        return std::string(text);
      out.append(text.substr(i, end + 1 - i));
      i = end;
    } else if (c == '(' || c == '[' || c == '{') {
      const char close = c == '(' ? ')' : c == '[' ? ']' : '}';
      if (next_is(i, close)) {
        out += c;
        out += close;
        ++i;
        continue;
      }
      out += c;
      line(++depth);
      if (c == '{' && next_is(i, ' '))
        ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0)
        return std::string(text);
      out += ',';
      line(--depth);
      out += c;
    } else if (c == ',' && depth > 0) {
      out += ',';
      line(depth);
      if (next_is(i, ' '))
        ++i;
    } else if (c == ' ' && next_is(i, '}')) {
      // the blank before a closing brace gives way to the line break
    } else {
      out += c;
    }
  }
  if (depth != 0)
    return std::string(text);
  return out;
}

boost::asio::awaitable<int> apiserver_start(process::Params params, storage::Config loaded) {
  // The registry yields the last registered first: the catalog, then the agent store.
  qz::aiagent::register_agent_store_component();
  schema::register_apiserver_component();

  // Settings: the command line over the configuration.
  auto resolved = process::resolve_config(std::move(loaded), params);
  if (!resolved)
    co_return stage_failed("Error resolving API Server configuration: ", resolved.error());
  const storage::Config& config = resolved->config;

  // Database readiness: every component has its entry, its pool and a current schema.
  if (auto valid = validate_database_config(config.database); !valid)
    co_return stage_failed("Invalid database configuration: ", valid.error());
  auto opened = co_await open_serving_pools(config.database);
  if (!opened)
    co_return stage_failed("Error connecting to database: ", opened.error());
  PoolsGuard pools{std::move(*opened), nullptr};
  if (auto checked = co_await check_components(pools.pools); !checked)
    co_return stage_failed("Error checking if database is up to date: ", checked.error());
  log().info("Database is up to date, starting apiserver");
  auto apiserver_pool = pools.pools.find(std::string_view("apiserver"));
  if (apiserver_pool == pools.pools.end())
    co_return stage_failed("Error resolving apiserver database pool: ",
                           database::DbError::with_text(database::DbError::Variant::UnknownSchemaEntry, "apiserver"));
  std::shared_ptr<database::ServingPool> pool = apiserver_pool->second;
  // The grant cache's loads get a read connection of their own (see open_grant_loads).
  auto grant_settings = serving_settings(config.database.find("apiserver")->second);
  if (!grant_settings)
    co_return stage_failed("Error connecting to database: ", grant_settings.error());
  auto grant_loads = co_await queries::open_grant_loads(std::move(*grant_settings), *pool);
  if (!grant_loads)
    co_return stage_failed("Error connecting to database: ",
                           database::DbError::with_driver(database::DbError::Variant::FailedToConnectToDatabase,
                                                          std::move(grant_loads).error()));
  pools.grant_loads = (*grant_loads)->ro;

  // Identifiers continue the stored sequences; storage over the mounts.
  if (auto seeded = co_await init_logic_ids(*pool); !seeded)
    co_return stage_failed("Error initializing logical IDs: ", seeded.error());
  auto created = storage::Storage::create(resolved->mounts);
  if (!created)
    co_return stage_failed("Error creating storage: ", created.error());
  auto storage = std::make_shared<storage::Storage>(std::move(*created));
  log().info("Orchestrator: {}", config.orchestrator);

  // File, DuckDB and password work of the services runs here, never on the I/O threads.
  auto blocking = std::make_shared<asio::thread_pool>(blocking_threads());
  auto hashing = password_hashing_pool();

  // The worker bridge and the runtime information read from its server catalog.
  auto bridge = co_await create_bridge_provider(config.orchestrator, params, *blocking);
  if (!bridge)
    co_return stage_failed("Error creating bridge provider: ", bridge.error());
  auto runtime = co_await access::load_runtime_context((*bridge)->catalog());
  if (!runtime)
    co_return stage_failed("Error creating runtime context: ", runtime.error());
  auto scheduler_notify = std::make_shared<functions::SchedulerNotify>();

  // Authorization: the agent store's kind and rows, then the security mode's judgement.
  auto registry = co_await enable_authz_extensions(*pool, config, *hashing);
  if (!registry)
    co_return stage_failed("Error enabling authz extensions: ", registry.error());

  // The services, built once; every handler shares them. The session cache is the one the
  // bearer-token layer reads, so the authentication services' purges reach it.
  auto jwt = std::make_shared<const common::JwtConfig>(config.jwt);
  auto sessions = std::make_shared<authz::SqlSessionProvider>(pool);
  ApiServerResources resources{
      pool,
      std::make_shared<authz::SqlRbacSource>(std::move(*registry), *grant_loads),
      storage,
      std::move(*runtime),
      std::move(scheduler_notify),
      std::move(*bridge),
      blocking,
      hashing,
      jwt,
      sessions,
      std::make_shared<const security::PasswordHashingConfig>(password_hashing(config.password)),
      std::make_shared<const access::CertificateFolder>(access::CertificateFolder{config.ssl_folder}),
      config.transaction_by,
      std::make_shared<const tables::SampleBounds>(tables::sample_bounds(
          std::chrono::seconds(config.request_timeout), static_cast<std::uint64_t>(config.sample_max_bytes),
          static_cast<std::uint64_t>(config.sample_max_temp_bytes))),
      config.resources_folder ? std::make_shared<const std::string>(*config.resources_folder) : nullptr,
      static_cast<std::uint64_t>(config.bundle_max_bytes)};

  // Routes and the public server.
  const std::chrono::seconds request_timeout(config.request_timeout);
  // The bearer-token, project-resolution and internal-token layers share one state: the catalog
  // pool, the token settings and the session cache.
  auto layer_state = std::make_shared<const apiserver::LayerState>(apiserver::LayerState{pool, jwt, sessions});
  RouteLayers layers{apiserver::authorization_layer(layer_state), apiserver::project_resolver_layer(layer_state),
                     apiserver::internal_token_layer(layer_state)};
  apiserver::RouteGroups routes = apiserver::route_groups(resources, config.security_mode);
  // The agent store's services share the grant source of the catalog's; the hydrated connection read
  // works on the catalog and the worker runtime's connection store.
  auto agent_store = qz::aiagent::agent_store_services_build(pools.pools, resources.authz, resources.bridge);
  if (!agent_store)
    co_return stage_failed("Error building API Server context: ", agent_store.error());
  qz::aiagent::agent_store_routes(routes, *agent_store);
  // The public server serves TLS exactly when its ssl folder exists.
  std::error_code no_folder;
  const bool tls = std::filesystem::exists(std::filesystem::path(config.ssl_folder), no_folder);
  qz::agent_proxy::agent_proxy_routes(
      routes, {config.agent_addresses, qz::agent_proxy::server_address_text(*config.addresses.begin(), tls)});
  auto public_router = build_public_router(layers, routes, request_timeout);
  if (!public_router)
    co_return stage_failed("Error building the API router: ", public_router.error());
  auto public_http = co_await http::http_server_new(config.addresses, std::filesystem::path(config.ssl_folder),
                                                    std::move(*public_router));
  if (!public_http)
    co_return stage_failed("Error creating API Server: ", public_http.error());

  // The internal server and the address workers call back on.
  auto internal_router = build_internal_router(layers, routes, request_timeout);
  if (!internal_router)
    co_return stage_failed("Error building the internal router: ", internal_router.error());
  auto internal_http =
      co_await http::http_server_new(config.internal_addresses, std::nullopt, std::move(*internal_router));
  if (!internal_http)
    co_return stage_failed("Error creating Internal Server: ", internal_http.error());
  auto bound = internal_http->local_addresses();
  if (!bound)
    co_return stage_failed("Error retrieving internal addresses: ", bound.error());
  auto authority = internal_endpoint_authority(*bound, config.advertised_internal_host);
  if (!authority)
    co_return stage_failed("Error resolving the internal server endpoint: ", authority.error());
  log().info("Workers will call back on {}", *authority);

  // The scheduler and recovery servers, each behind its own tick buffer, join the runner after the
  // two HTTP servers; the keeper of the metrics answers comes last.
  const auto executor = co_await asio::this_coro::executor;
  const TickPipelines pipelines = tick_pipelines(resources, config, *authority);
  const auto period = tick_duration(config.check_frequency);
  const auto tick_timeout = tick_duration(config.tick_timeout);
  const auto recovery_timeout = tick_duration(config.recovery_tick_timeout);
  common::ServerRunner runner(graceful_shutdown);
  runner.add_server(std::make_unique<http::ApiServer>(std::move(*public_http)));
  runner.add_server(std::make_unique<http::InternalServer>(std::move(*internal_http)));
  runner.add_server(std::make_unique<execution::FunctionRequester>(
      execution::TickBuffer::create(executor, pipelines.request, tick_timeout), resources.scheduler_notify, period,
      tick_timeout));
  runner.add_server(std::make_unique<execution::FunctionDispatcher>(
      execution::TickBuffer::create(executor, pipelines.dispatch, tick_timeout), resources.scheduler_notify, period,
      tick_timeout));
  runner.add_server(std::make_unique<execution::WorkerRecoverer>(
      execution::TickBuffer::create(executor, pipelines.recovery, recovery_timeout), period, recovery_timeout));
  runner.add_server(std::make_unique<projects::MetricsKeeper>(resources.db));
  auto outcome = co_await std::move(runner).run();
  blocking->join();
  hashing->join();
  resources.samples->pool->join();
  // The runner logs its own last line ("Server runner finished ...").
  co_return outcome ? status_ok : status_failed;
}

} // namespace qx::server
