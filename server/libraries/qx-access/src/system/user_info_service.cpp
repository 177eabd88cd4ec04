#include "qx/access/user_info_service.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/builder.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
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
  if (!writes_ || read_point != writes_->transactions_ended())
    return;
  auto shared = std::make_shared<const records::UserInfo>(std::move(info));
  std::lock_guard lock(mutex_);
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

constexpr auto users_with_names = queries::relation<records::UserDBWithNames, objects::UserWithNamesColumns>();
constexpr auto users_roles_with_names =
    queries::relation<records::UserRoleDBWithNames, objects::UserRoleWithNamesColumns>();
constexpr auto roles_with_names = queries::relation<records::RoleDBWithNames, objects::RoleWithNamesColumns>();

// What one round trip reads of the caller: its row, every role assignment (newest first) and the
// roles of those assignments as one chunk reads them. The roles are taken only when the assignments
// fit in one chunk; each statement sees the catalog as it stands when it runs, as statements sent one
// after the other would.
struct CallerRead {
  records::UserDBWithNames user;
  std::vector<records::UserRoleDBWithNames> assignments;
  std::vector<records::RoleDBWithNames> roles;
};

asio::awaitable<Result<CallerRead>> read_caller(tower::ApiConnection& db, const objects::UserId& user) {
  QX_CO_TRY(auto caller, queries::newest_user_with_names(user));
  QX_CO_TRY(auto assignments, queries::user_roles_with_names_of_user(user));
  QX_CO_TRY(auto roles, queries::roles_with_names_of_user(user));
  const queries::SqlStatement statements[] = {std::move(caller), std::move(assignments), std::move(roles)};
  const std::string_view entities[] = {users_with_names.entity, users_roles_with_names.entity, roles_with_names.entity};
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, entities));
  QX_CO_TRY(auto row, database::one_record_of<records::UserDBWithNames>(rows[0], entities[0]));
  QX_CO_TRY(auto assigned, database::all_records_of<records::UserRoleDBWithNames>(rows[1], entities[1]));
  QX_CO_TRY(auto role_rows, database::all_records_of<records::RoleDBWithNames>(rows[2], entities[2]));
  co_return CallerRead{std::move(row), std::move(assigned), std::move(role_rows)};
}

std::vector<objects::RoleId> role_ids_of(const std::vector<records::UserRoleDBWithNames>& assignments) {
  std::vector<objects::RoleId> ids;
  ids.reserve(assignments.size());
  for (const auto& assignment : assignments)
    ids.push_back(assignment.role_id);
  return ids;
}

// The roles, read in chunks of ids, each chunk ordered by id descending.
asio::awaitable<Result<std::vector<records::RoleDBWithNames>>> read_roles(tower::ApiConnection& db,
                                                                          const std::vector<objects::RoleId>& ids) {
  const queries::Select select = queries::roles_with_names_newest_first();
  co_return co_await queries::chunked_select(db, roles_with_names, select, std::span<const objects::RoleId>(ids));
}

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
  QX_CO_TRY(auto caller, co_await read_caller(db, user_id));
  Builder<records::UserInfo> info = objects::convert_into<records::UserInfo>(caller.user);

  // No assignment, no role; past one chunk, the roles are read chunk by chunk in assignment order.
  std::vector<records::RoleDBWithNames> rows;
  if (caller.assignments.size() > queries::MAX_QUERY_PARAMS) {
    QX_CO_TRY(auto chunked, co_await read_roles(db, role_ids_of(caller.assignments)));
    rows = std::move(chunked);
  } else if (!caller.assignments.empty()) {
    rows = std::move(caller.roles);
  }
  QX_CO_TRY(auto roles, build_roles(rows));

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

UserInfoService user_info_service(std::shared_ptr<database::ServingPool> pool) {
  // A route table drawn for its documents has no pools.
  auto cache = std::make_shared<UserInfoCache>(pool ? pool->writes : nullptr);
  return UserInfoService(std::move(pool), std::move(cache), user_info);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserInfoService);
