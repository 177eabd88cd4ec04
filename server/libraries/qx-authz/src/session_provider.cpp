#include "qx/authz/session_provider.hpp"

#include "qx/objects/clock.hpp"
#include "qx/queries/authz_reads.hpp"
#include "rows.hpp"

namespace qx::authz {

using detail::db_failure;
using detail::RowReader;

SqlSessionProvider::SqlSessionProvider(std::shared_ptr<database::ServingPool> pool, Clock now)
    : pool_(std::move(pool)), now_(now ? std::move(now) : Clock(&objects::now_millis)),
      cache_([this] { return load(); }) {}

asio::awaitable<Result<std::shared_ptr<const Session>>> SqlSessionProvider::session(const AccessTokenId& id) {
  QX_CO_TRY(auto sessions, co_await cache_.get());
  auto it = (sessions)->find(id);
  // The cache lives until a purge; a session that ran out meanwhile is over all the same.
  if (it == (sessions)->end() || it->second->expires_on_ms <= now_())
    co_return fail(SessionError{id});
  co_return it->second;
}

asio::awaitable<Result<std::shared_ptr<const Session>>>
SqlSessionProvider::session_past_expiry(const AccessTokenId& id) {
  QX_CO_TRY(auto sessions, co_await cache_.get());
  auto it = sessions->find(id);
  if (it == sessions->end())
    co_return fail(SessionError{id});
  co_return it->second;
}

asio::awaitable<Result<Sessions>> SqlSessionProvider::load() {
  auto tx = co_await database::begin_read(*pool_);
  if (!tx)
    co_return fail(
        database::DbError::with_driver(database::DbError::Variant::CannotGetDomainConnection, std::move(tx).error()));
  auto rows = co_await queries::run_text(
      tx->connection(), queries::sessions_of_enabled_users(std::string(objects::code(SessionStatus::Active))));
  if (!rows)
    co_return std::unexpected(db_failure("Session", std::move(rows).error()));
  Sessions out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  RowReader r(*rows, 0);
  for (int i = 0; i < rows->rows(); ++i) {
    r.at(i);
    Session s;
    s.access_token_id = r.id<AccessTokenId>("access_token_id");
    s.refresh_token_id = r.id<RefreshTokenId>("refresh_token_id");
    s.user_id = r.id<objects::UserId>("user_id");
    s.created_on = r.string("created_on");
    s.expires_on = r.string("expires_on");
    s.status_change_on = r.string("status_change_on");
    auto status = r.string("status");
    if (auto parsed = objects::from_code<SessionStatus>(status))
      s.status = *parsed;
    else if (!r.error())
      r.fail(detail::decode_error("status", "SessionStatus", status));
    s.user_name = r.string("user_name");
    s.expires_on_ms = r.integer("expires_on_ms");
    if (r.error())
      co_return std::unexpected(db_failure("Session", *r.error()));
    auto key = s.access_token_id;
    out.insert_or_assign(key, std::make_shared<const Session>(std::move(s)));
  }
  co_return out;
}

} // namespace qx::authz
