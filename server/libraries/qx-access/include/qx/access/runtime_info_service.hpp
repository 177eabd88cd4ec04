#pragma once
// The runtime information: the server's version, its build manifest and the Python versions workers
// may use. Read once at start-up through the bridge's server catalog; every request answers a copy.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/system_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::bridge {
class ServerCatalog;
}

namespace qx::access {

// Shared by every request of the process; never changed after start-up.
struct RuntimeContext {
  records::RuntimeInfo info;
};

// A server catalog entry that could not be read, or does not hold what it should: an input error,
// the instance's files are to be mended.
struct RuntimeInfoError {
  static constexpr std::string_view type_name = "RuntimeInfoError";
  std::string what;  // the entry's display name, such as "Server Version"
  std::string cause; // why it could not be read
  std::uint16_t code() const { return 0; }
  std::string message() const;
  std::string debug() const;
};

// Reads the server version, the build manifest and the valid Python versions from the catalog, in
// this order. An entry the catalog does not have gives its default ("-unknown-", an empty manifest,
// no Python versions) and the error event "etc resource '<name>' not found, using default value"; a
// catalog failure fails with its own error, an entry that does not hold what it should with
// `RuntimeInfoError`.
boost::asio::awaitable<Result<std::shared_ptr<RuntimeContext>>> load_runtime_context(bridge::ServerCatalog& catalog);

using RuntimeInfoService =
    tower::ContextService<records::ReadRequest<>, records::RuntimeInfo, tower::ProvideService<RuntimeContext>>;

RuntimeInfoService runtime_info_service(std::shared_ptr<RuntimeContext> runtime);

} // namespace qx::access
