#pragma once
// The frame every agent-store service runs in. Reads run in a read-only transaction that is never
// committed, writes in a transaction committed when every step succeeded; both on the agent store's
// pool with row-level security bypassed, and both first require manage_ai on the store. The frame's
// errors, the payload read and the failure mapping of the store's statements live here too.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/pg.hpp"
#include "qx/database/serving.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/text_statements.hpp"
#include "qx/records/envelope.hpp"
#include "qx/tower/default_services.hpp"
#include "qz/aiagent/statements.hpp"
#include "qz/aiagent/types.hpp"

namespace qz::aiagent {

namespace tower = qx::tower;
namespace authz = qx::authz;
namespace records = qx::records;

// What the agent-store services are built from: the store's pool and the grant source.
struct AgentStoreResources {
  std::shared_ptr<qx::database::ServingPool> store;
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

// A failed statement of the store, reported under the data-access name of its table.
QxError store_failure(std::string_view data_access_name, qx::database::PgError failure);

// Runs a statement of the store whose rows are not read, answering how many rows it changed; a
// failure is reported under the data-access name of its table.
boost::asio::awaitable<Result<std::uint64_t>> store_run(qx::database::PgConnection& conn,
                                                        std::string_view data_access_name,
                                                        const qx::queries::TextStatement& statement);

// Requires manage_ai on the store: every service's first step.
template <class Ctx> boost::asio::awaitable<Result<void>> require_manage_ai(Ctx& ctx) {
  co_return co_await authz::require_step(ctx, authz::requirements::ManageAi, authz::ai_scope());
}

// The live connection of the request's transaction.
template <class Ctx> boost::asio::awaitable<Result<qx::database::PgConnection*>> store_connection(Ctx& ctx) {
  auto conn = co_await qx::database::live_connection(*ctx.connection);
  if (!conn)
    co_return std::unexpected(store_failure("Agent Store", std::move(conn).error()));
  co_return *conn;
}

template <class Ctx>
boost::asio::awaitable<Result<void>> lock_key(Ctx& ctx, std::string_view data_access_name, std::string_view table,
                                              std::string_view owner, std::string_view key) {
  const qx::objects::SqlStatement statement = key_lock_statement(table, owner, key);
  QX_CO_CHECK(co_await qx::database::execute_of(*ctx.connection, data_access_name, statement));
  co_return Result<void>{};
}

} // namespace qz::aiagent
