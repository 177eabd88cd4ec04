#pragma once
// The frame every agent-store service runs in. Reads run in a read-only transaction that is never
// committed, writes in a transaction committed when every step succeeded; both on the agent store's
// pool with row-level security bypassed, and both first require manage_ai on the store. The frame's
// errors and the payload read live here too.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/records/envelope.hpp"
#include "qx/tower/default_services.hpp"
#include "qz/aiagent/store.hpp"
#include "qz/aiagent/types.hpp"

namespace qz::aiagent {

namespace tower = qx::tower;
namespace authz = qx::authz;
namespace records = qx::records;

// What the agent-store services are built from: the store's pool and the grant source.
struct AgentStoreResources {
  std::shared_ptr<AgentStorePool> store;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

template <class R, class T>
using AgentReadService = tower::ContextService<R, T, tower::ProvideService<authz::SqlRbacSource>,
                                               tower::ConnectionService, tower::SystemScopeService>;
template <class R, class T>
using AgentWriteService = tower::ContextService<R, T, tower::ProvideService<authz::SqlRbacSource>,
                                                tower::TransactionService, tower::SystemScopeService>;

// A stored document as the client reads it: the stored text parsed into a JSON value.
struct PayloadRead {
  boost::json::value payload;
};
QX_RECORD(PayloadRead, (payload))

// The frame's errors: a missing row (NotFound) and a stored document that is not JSON (internal).
QxError not_found(std::string_view subject);
QxError corrupt_payload(std::string_view parser_message);

// The stored text parsed; text that is not JSON is the corrupt-payload error.
Result<PayloadRead> payload_read(std::string_view stored);

// Requires manage_ai on the store: every service's first step.
template <class Ctx> boost::asio::awaitable<Result<void>> require_manage_ai(Ctx& ctx) {
  co_return co_await authz::require_step(ctx, authz::requirements::ManageAi, authz::ai_scope());
}

} // namespace qz::aiagent
