#pragma once
// The service handles that route handlers call: one shared, immutable record per service area, built
// once at start-up. A handler keeps a copy of its area; copying it only shares the area.
//
// Each area lives in one handler file (src/handlers/<area>_handlers.cpp) that defines the area's
// record, builds it, and declares its routes beside their handlers. Adding a route touches its
// service, that file and the line that builds the service.

#include <memory>

#include "qx/apiserver/router.hpp"
#include "qx/objects/config_enums.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qx::authz {
class SqlRbacSource;
class SqlSessionProvider;
} // namespace qx::authz
namespace qx::common {
struct JwtConfig;
}
namespace qx::security {
struct PasswordHashingConfig;
}
namespace qx::bridge {
class BridgeProvider;
}
namespace qx::database {
struct ServingPool;
}
namespace qx::services {
class SchedulerNotify;
struct RuntimeContext;
struct CertificateFolder;
struct SampleBounds;
} // namespace qx::services
namespace qx::storage {
class Storage;
}

namespace qx::apiserver {

// What the services of every area are built from.
struct ApiServerResources {
  std::shared_ptr<database::ServingPool> db;
  std::shared_ptr<authz::SqlRbacSource> authz;
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<services::RuntimeContext> runtime_context;
  std::shared_ptr<services::SchedulerNotify> scheduler_notify;
  std::shared_ptr<bridge::BridgeProvider> bridge;
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // Password hashes run here: fewer threads than cores, so a burst of logins leaves cores to the
  // I/O threads and the other requests.
  std::shared_ptr<boost::asio::thread_pool> hashing;
  // The token settings, the session cache the bearer-token layer reads, the password hashing
  // settings and the folder of the server's certificate.
  std::shared_ptr<const common::JwtConfig> jwt;
  std::shared_ptr<authz::SqlSessionProvider> sessions;
  std::shared_ptr<const security::PasswordHashingConfig> password;
  std::shared_ptr<const services::CertificateFolder> certificate;
  // How the functions of an execution are grouped into transactions.
  objects::TransactionBy transaction_by = objects::TransactionBy::Function;
  // The pool and the time limit of table samples.
  std::shared_ptr<const services::SampleBounds> samples;
};

struct AuthServices;
struct CollectionServices;
struct ExecutionServices;
struct ExecuteServices;
struct FunctionServices;
struct FunctionRunServices;
struct GroupServices;
struct MetricsServices;
struct PermissionServices;
struct ProjectServices;
struct RoleServices;
struct RunActionServices;
struct SimplePermissionServices;
struct SystemServices;
struct TableServices;
struct TransactionServices;
struct UserServices;
struct UserRoleServices;
struct WorkerServices;

// The areas in their fixed order; the areas of services not built here come with their services.
struct ApiServerContext {
  std::shared_ptr<const AuthServices> auth;
  std::shared_ptr<const CollectionServices> collection;
  std::shared_ptr<const ExecutionServices> execution;
  std::shared_ptr<const FunctionServices> function;
  std::shared_ptr<const FunctionRunServices> function_run;
  std::shared_ptr<const GroupServices> group;
  std::shared_ptr<const MetricsServices> metrics;
  std::shared_ptr<const PermissionServices> permission;
  std::shared_ptr<const ProjectServices> project;
  std::shared_ptr<const RoleServices> role;
  std::shared_ptr<const RunActionServices> run_action;
  std::shared_ptr<const SimplePermissionServices> simple_permission;
  std::shared_ptr<const SystemServices> system;
  std::shared_ptr<const TableServices> table;
  std::shared_ptr<const TransactionServices> transaction;
  std::shared_ptr<const UserServices> user;
  std::shared_ptr<const UserRoleServices> user_role;
  std::shared_ptr<const WorkerServices> worker;
  std::shared_ptr<const ExecuteServices> execute;
};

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
};

// Each area's services, built once at start-up.
std::shared_ptr<const AuthServices> auth_services(const ApiServerResources& resources);
std::shared_ptr<const CollectionServices> collection_services(const ApiServerResources& resources);
std::shared_ptr<const ExecutionServices> execution_services(const ApiServerResources& resources);
std::shared_ptr<const ExecuteServices> execute_services(const ApiServerResources& resources);
std::shared_ptr<const FunctionServices> function_services(const ApiServerResources& resources);
std::shared_ptr<const FunctionRunServices> function_run_services(const ApiServerResources& resources);
std::shared_ptr<const GroupServices> group_services(const ApiServerResources& resources);
std::shared_ptr<const MetricsServices> metrics_services(const ApiServerResources& resources);
std::shared_ptr<const PermissionServices> permission_services(const ApiServerResources& resources);
std::shared_ptr<const ProjectServices> project_services(const ApiServerResources& resources);
std::shared_ptr<const RoleServices> role_services(const ApiServerResources& resources);
std::shared_ptr<const RunActionServices> run_action_services(const ApiServerResources& resources);
std::shared_ptr<const SimplePermissionServices> simple_permission_services(const ApiServerResources& resources);
std::shared_ptr<const SystemServices> system_services(const ApiServerResources& resources);
std::shared_ptr<const TableServices> table_services(const ApiServerResources& resources);
std::shared_ptr<const TransactionServices> transaction_services(const ApiServerResources& resources);
std::shared_ptr<const UserServices> user_services(const ApiServerResources& resources);
std::shared_ptr<const UserRoleServices> user_role_services(const ApiServerResources& resources);
std::shared_ptr<const WorkerServices> worker_services(const ApiServerResources& resources);

// Each area's routes, added to their groups.
void auth_routes(RouteGroups& routes, std::shared_ptr<const AuthServices> area);
void collection_routes(RouteGroups& routes, std::shared_ptr<const CollectionServices> area);
void execution_routes(RouteGroups& routes, std::shared_ptr<const ExecutionServices> area);
void execute_routes(RouteGroups& routes, std::shared_ptr<const ExecuteServices> area);
void function_routes(RouteGroups& routes, std::shared_ptr<const FunctionServices> area);
void function_run_routes(RouteGroups& routes, std::shared_ptr<const FunctionRunServices> area);
void group_routes(RouteGroups& routes, std::shared_ptr<const GroupServices> area);
void metrics_routes(RouteGroups& routes, std::shared_ptr<const MetricsServices> area);
void permission_routes(RouteGroups& routes, std::shared_ptr<const PermissionServices> area);
void project_routes(RouteGroups& routes, std::shared_ptr<const ProjectServices> area);
void role_routes(RouteGroups& routes, std::shared_ptr<const RoleServices> area);
void run_action_routes(RouteGroups& routes, std::shared_ptr<const RunActionServices> area);
void simple_permission_routes(RouteGroups& routes, std::shared_ptr<const SimplePermissionServices> area);
void system_routes(RouteGroups& routes, std::shared_ptr<const SystemServices> area);
void table_routes(RouteGroups& routes, std::shared_ptr<const TableServices> area);
void transaction_routes(RouteGroups& routes, std::shared_ptr<const TransactionServices> area);
void user_routes(RouteGroups& routes, std::shared_ptr<const UserServices> area);
void user_role_routes(RouteGroups& routes, std::shared_ptr<const UserRoleServices> area);
void worker_routes(RouteGroups& routes, std::shared_ptr<const WorkerServices> area);

// Every area's routes, with the liveness probe. The security mode decides which access-management
// routes exist: the role, role permission and user-role routes in "rbac", the permission grants in
// "simple"; the others are not routed at all.
RouteGroups route_groups(const ApiServerContext& context, objects::SecurityMode security_mode);

} // namespace qx::apiserver
