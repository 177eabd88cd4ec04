#pragma once
// The API server's resources: the shared values the route table's services are built from at start-up, the
// pools, the shared caches and the settings. One record for every family, so that a service's factory takes what it
// needs from it.

#include <cstdint>
#include <memory>
#include <string>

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
class HashingPool;
struct PasswordHashingConfig;
} // namespace qx::security
namespace qx::bridge {
class BridgeProvider;
}
namespace qx::database {
struct ServingPool;
}
namespace qx::storage {
class Storage;
}

namespace qx::functions {
class SchedulerNotify;
}
namespace qx::access {
struct RuntimeContext;
struct CertificateFolder;
} // namespace qx::access
namespace qx::tables {
struct SampleBounds;
}

namespace qx::apiserver {

struct ApiServerResources {
  std::shared_ptr<database::ServingPool> db;
  std::shared_ptr<authz::SqlRbacSource> authz;
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<access::RuntimeContext> runtime_context;
  std::shared_ptr<functions::SchedulerNotify> scheduler_notify;
  std::shared_ptr<bridge::BridgeProvider> bridge;
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // Password hashes run here: fewer threads than cores, so a burst of logins leaves cores to the
  // I/O threads and the other requests.
  std::shared_ptr<security::HashingPool> hashing;
  // The token settings, the session cache the bearer-token layer reads, the password hashing
  // settings and the folder of the server's certificate.
  std::shared_ptr<const common::JwtConfig> jwt;
  std::shared_ptr<authz::SqlSessionProvider> sessions;
  std::shared_ptr<const security::PasswordHashingConfig> password;
  std::shared_ptr<const access::CertificateFolder> certificate;
  // How the functions of an execution are grouped into transactions.
  objects::TransactionBy transaction_by = objects::TransactionBy::Function;
  // The pool and the time limit of table samples.
  std::shared_ptr<const tables::SampleBounds> samples;
  // The folder that GET /resources/{*path} serves; null when none is configured.
  std::shared_ptr<const std::string> resources_folder;
  // The most bytes of a function bundle.
  std::uint64_t bundle_max_bytes = 256 * 1024 * 1024;
};

} // namespace qx::apiserver
