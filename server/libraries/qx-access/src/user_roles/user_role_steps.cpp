#include "qx/access/user_role_steps.hpp"

#include <fmt/format.h>

#include "qx/access/user_role_services.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/builders.hpp"

namespace qx::access {

namespace asio = boost::asio;

std::string UserRoleError::message() const {
  switch (kind) {
  case Kind::FixedUserRole:
    return fmt::format("The role [{}] for user [{}] is a fixed user role and cannot be deleted", role, user);
  case Kind::CannotGrantRoleToSystemUser: return fmt::format("Roles cannot be granted to system user [{}]", user);
  }
  return {};
}

std::string UserRoleError::debug() const {
  switch (kind) {
  case Kind::FixedUserRole: return fmt::format("FixedUserRole({:?}, {:?})", role, user);
  case Kind::CannotGrantRoleToSystemUser: return fmt::format("CannotGrantRoleToSystemUser({:?})", user);
  }
  return {};
}

namespace user_role_steps {

namespace {

const auto& user_role_table = queries::relations::users_roles;

// The pair as the existence failures name it.
std::string user_role_key_text(const objects::RoleId& role, const objects::UserId& user) {
  return fmt::format(" for 'role_id' = '{}', 'user_id' = '{}'", role.to_text(), user.to_text());
}

asio::awaitable<Result<bool>> user_role_exists(Db& db, const objects::RoleId& role, const objects::UserId& user) {
  QX_CO_TRY(auto statement, queries::first_user_role(role, user));
  QX_CO_TRY(auto found,
            co_await database::fetch_optional_of<records::UserRoleDB>(db, user_role_table.entity, statement));
  co_return found.has_value();
}

} // namespace

asio::awaitable<Result<void>> assert_user_role_absent(Db& db, const objects::RoleId& role,
                                                      const objects::UserId& user) {
  QX_CO_TRY(const bool exists, co_await user_role_exists(db, role, user));
  if (exists)
    co_return fail(
        database::SqlError::entity_already_exists(std::string(user_role_table.entity), user_role_key_text(role, user)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> assert_user_role_present(Db& db, const objects::RoleId& role,
                                                       const objects::UserId& user) {
  QX_CO_TRY(const bool exists, co_await user_role_exists(db, role, user));
  if (!exists)
    co_return fail(
        database::SqlError::could_not_find_entity(std::string(user_role_table.entity), user_role_key_text(role, user)));
  co_return Result<void>{};
}

Result<records::UserRoleDB> build_user_role(const objects::RoleId& role, const objects::UserId& user,
                                            const records::RequestContext& requester) {
  records::UserRoleDBBuilder builder;
  builder.set(&records::UserRoleDB::role_id, role);
  builder.set(&records::UserRoleDB::user_id, user);
  builder.set(&records::UserRoleDB::added_on, objects::AtTime(requester.time));
  builder.set(&records::UserRoleDB::added_by_id, requester.user_id);
  return builder.build();
}

asio::awaitable<Result<void>> insert_user_role(Db& db, const records::UserRoleDB& user_role) {
  co_return co_await queries::insert_user_role(db, user_role);
}

asio::awaitable<Result<records::UserRoleDBWithNames>> read_user_role_with_names(Db& db, const objects::RoleId& role,
                                                                                const objects::UserId& user) {
  QX_CO_TRY(auto statement, queries::user_roles_with_names(role, user));
  co_return co_await queries::fetch_one_of(db, users_roles_with_names, statement);
}

asio::awaitable<Result<records::UserRoleDBWithNames>> read_user_role_with_names(Db& db, const objects::UserRoleId& id) {
  co_return co_await queries::select_one_by(db, users_roles_with_names, id);
}

Result<void> assert_user_role_not_fixed(const records::UserRoleDBWithNames& user_role) {
  if (user_role.fixed.value())
    return fail(UserRoleError::fixed_user_role(user_role.role.str(), user_role.user.str()));
  return {};
}

asio::awaitable<Result<void>> delete_user_role(Db& db, const objects::RoleId& role, const objects::UserId& user) {
  QX_CO_TRY(auto statement, queries::delete_user_role(role, user));
  QX_CO_CHECK(co_await database::execute_of(db, user_role_table.entity, statement));
  co_return Result<void>{};
}

} // namespace user_role_steps
} // namespace qx::access
