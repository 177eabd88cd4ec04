#include "qx/authz/session_provider.hpp"

#include "qx/queries/daos/grants.hpp"

namespace qx::authz {

SqlSessionProvider::SqlSessionProvider(std::shared_ptr<database::ServingPool> pool)
    : pool_(std::move(pool)), cache_([this] { return load(); }) {}

asio::awaitable<Result<std::shared_ptr<const Session>>> SqlSessionProvider::session(const AccessTokenId& id) {
  QX_CO_TRY(auto sessions, co_await cache_.get());
  auto it = sessions->find(id);
  if (it == sessions->end())
    co_return fail(SessionError{id});
  // Held through the sessions' handle, whose count is the thread's own: the session's own count is
  // shared by every request of the session.
  co_return std::shared_ptr<const Session>(sessions, it->second.get());
}

asio::awaitable<Result<Sessions>> SqlSessionProvider::load() {
  QX_CO_TRY(auto tx, co_await queries::begin_grant_read(*pool_));
  QX_CO_TRY(auto rows, co_await queries::read_sessions_of_enabled_users(tx.connection(), SessionStatus::Active));
  Sessions out;
  out.reserve(rows.size());
  for (Session& s : rows) {
    auto key = s.access_token_id;
    out.insert_or_assign(key, std::make_shared<const Session>(std::move(s)));
  }
  co_return out;
}

} // namespace qx::authz
