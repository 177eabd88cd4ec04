#include "qx/access/user_info_service.hpp"

#include <span>
#include <vector>

#include "qx/database/access.hpp"
#include "qx/objects/builder.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/conversions.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

using objects::Builder;

constexpr auto users_with_names = queries::relation<records::UserDBWithNames, objects::UserWithNamesColumns>();
constexpr auto users_roles_with_names =
    queries::relation<records::UserRoleDBWithNames, objects::UserRoleWithNamesColumns>();
constexpr auto roles_with_names = queries::relation<records::RoleDBWithNames, objects::RoleWithNamesColumns>();

// The caller's row; none is the "User" not-found failure.
asio::awaitable<Result<records::UserDBWithNames>> read_caller(tower::ApiConnection& db, const objects::UserId& user) {
  QX_CO_TRY(auto statement, queries::newest_user_with_names(user));
  co_return co_await queries::fetch_one_of(db, users_with_names, statement);
}

// Every role assignment of the user, newest first.
asio::awaitable<Result<std::vector<records::UserRoleDBWithNames>>> read_assignments(tower::ApiConnection& db,
                                                                                    const objects::UserId& user) {
  QX_CO_TRY(auto statement, queries::user_roles_with_names_of_user(user));
  co_return co_await queries::fetch_all_of(db, users_roles_with_names, statement);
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

asio::awaitable<Result<records::UserInfo>> user_info(UserInfoService::Ctx& ctx) {
  tower::ApiConnection& db = *ctx.connection;
  const objects::UserId user_id = ctx.request.context.user_id;

  QX_CO_TRY(auto user, co_await read_caller(db, user_id));
  Builder<records::UserInfo> info = objects::convert_into<records::UserInfo>(user);

  QX_CO_TRY(auto assignments, co_await read_assignments(db, user_id));
  const std::vector<objects::RoleId> role_ids = role_ids_of(assignments);

  QX_CO_TRY(auto rows, co_await read_roles(db, role_ids));
  QX_CO_TRY(auto roles, build_roles(rows));

  info.set(&records::UserInfo::user_roles, std::move(roles));
  co_return info.build();
}

} // namespace

UserInfoService user_info_service(std::shared_ptr<database::ServingPool> pool) {
  return UserInfoService(std::move(pool), user_info);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(, qx::access::UserInfoService);
