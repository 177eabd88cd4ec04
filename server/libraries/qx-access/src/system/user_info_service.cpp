/*
 * Answers a request with the caller's own user record and roles, from a shared cache where it can
 * and from the database otherwise. Cached records hold for one value of the count of ended
 * transactions, so the next one counted puts all of them out of use at once. On a miss user_info
 * must take the read point first, then read, then offer the record to keep. Without a writes_
 * source the cache stays empty.
 */
#include "qx/access/user_info_service.hpp"

#include <vector>

#include "qx/objects/builder.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::access {

std::uint64_t UserInfoCache::read_point() const { return writes_ ? writes_->transactions_ended() : 0; }

std::shared_ptr<const records::UserInfo> UserInfoCache::find(const objects::UserId& user) const {
  if (!writes_)
    return nullptr;
  const std::uint64_t now = writes_->transactions_ended();
  std::lock_guard lock(mutex_);
  if (kept_at_ != now)
    return nullptr;
  auto found = kept_.find(user);
  return found == kept_.end() ? nullptr : found->second;
}

void UserInfoCache::keep(std::uint64_t read_point, const objects::UserId& user, records::UserInfo info) {
  // A transaction that ended during the read may have changed the rows, so the record is dropped:
  // read point 7 with the count now at 8 keeps nothing. One that ends just after this check leaves
  // the record under 7, where find no longer answers from it.
  if (!writes_ || read_point != writes_->transactions_ended())
    return;
  auto shared = std::make_shared<const records::UserInfo>(std::move(info));
  std::lock_guard lock(mutex_);
  // The count was compared without the lock, so another call may meanwhile have kept a record of a
  // later point; an older one must not join it.
  if (read_point < kept_at_)
    return;
  if (read_point > kept_at_) {
    kept_.clear();
    kept_at_ = read_point;
  }
  kept_.insert_or_assign(user, std::move(shared));
}

namespace {

namespace asio = boost::asio;

using objects::Builder;

Result<std::vector<records::Role>> build_roles(const std::vector<records::RoleDBWithNames>& rows) {
  std::vector<records::Role> roles;
  roles.reserve(rows.size());
  for (const auto& row : rows) {
    auto role = QX_TRY(records::role_from_row(row).build());
    roles.push_back(std::move(role));
  }
  return roles;
}

asio::awaitable<Result<records::UserInfo>> read_user_info(tower::ApiConnection& db, const objects::UserId& user_id) {
  QX_CO_TRY(auto caller, co_await queries::caller_rows(db, user_id));
  Builder<records::UserInfo> info = objects::convert_into<records::UserInfo>(caller.user);
  QX_CO_TRY(auto roles, build_roles(caller.roles));
  info.set(&records::UserInfo::user_roles, std::move(roles));
  co_return info.build();
}

// A kept record is answered without a statement: the transaction's BEGIN, deferred until one is sent,
// never goes out.
asio::awaitable<Result<records::UserInfo>> user_info(UserInfoService::Ctx& ctx) {
  UserInfoCache& cache = ctx.provided<UserInfoCache>();
  const objects::UserId& user_id = ctx.request.context.user_id;
  if (auto kept = cache.find(user_id))
    co_return *kept;
  const std::uint64_t read_point = cache.read_point();
  QX_CO_TRY(auto info, co_await read_user_info(*ctx.connection, user_id));
  cache.keep(read_point, user_id, info);
  co_return info;
}

} // namespace

UserInfoService user_info_service(std::shared_ptr<queries::UserInfoPool> pool) {
  // A route table drawn for its documents has no pools.
  auto cache = std::make_shared<UserInfoCache>(pool ? pool->writes : nullptr);
  return UserInfoService(std::move(pool), std::move(cache), user_info);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserInfoService);
