#include "users/user_steps.hpp"

#include <fmt/format.h>

#include "qx/objects/builder.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::access {

namespace asio = boost::asio;

std::string UserError::message() const {
  switch (kind) {
  case Kind::PasswordChangeNotAllowed:
    return "Password change is not allowed. Use the dedicated password change endpoint";
  case Kind::UserCannotEnableDisableThemselves: return "You cannot enable or disable your own user account";
  case Kind::UpdateRequestHasNothingToUpdate: return "The user update request has nothing to update";
  case Kind::UserNotFound: return "User not found";
  case Kind::NotAllowedToDeleteThemselves: return "You cannot delete your own user account";
  case Kind::SystemUserProtected: return "System users cannot be modified or deleted";
  }
  return {};
}

std::string UserError::debug() const {
  switch (kind) {
  case Kind::PasswordChangeNotAllowed: return "PasswordChangeNotAllowed";
  case Kind::UserCannotEnableDisableThemselves: return "UserCannotEnableDisableThemselves";
  case Kind::UpdateRequestHasNothingToUpdate: return "UpdateRequestHasNothingToUpdate";
  case Kind::UserNotFound: return "UserNotFound";
  case Kind::NotAllowedToDeleteThemselves: return "NotAllowedToDeleteThemselves";
  case Kind::SystemUserProtected: return "SystemUserProtected";
  }
  return {};
}

namespace user_steps {

namespace {

template <class R>
asio::awaitable<Result<R>> newest_by(Db& db, const queries::Relation<R>& relation, const objects::UserIdName& ref) {
  QX_CO_TRY(auto condition, queries::key_condition(relation, ref));
  queries::Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(std::move(condition))
      .order_by(queries::Sql::ident("id"), queries::Direction::Desc)
      .limit(1);
  const queries::SqlStatement statement = select.statement();
  co_return co_await queries::fetch_one_of(db, relation, statement);
}

} // namespace

asio::awaitable<Result<records::UserDB>> user_by_reference(Db& db, const objects::UserIdName& reference) {
  co_return co_await newest_by(db, queries::relations::users, reference);
}

asio::awaitable<Result<records::UserDBWithNames>> user_with_names_by_reference(Db& db,
                                                                               const objects::UserIdName& reference) {
  co_return co_await newest_by(db, users_with_names, reference);
}

Result<access::UserRead> user_read_from_row(const records::UserDBWithNames& row) {
  return objects::convert_into<access::UserRead>(row).build();
}

asio::awaitable<Result<access::UserRead>> read_back(Db& db, const objects::UserId& user) {
  QX_CO_TRY(auto condition, queries::key_condition(users_with_names, user));
  queries::Select select;
  select.columns(users_with_names.columns)
      .from(users_with_names.name)
      .where(std::move(condition))
      .order_by(queries::Sql::ident("id"), queries::Direction::Desc)
      .limit(1);
  const queries::SqlStatement statement = select.statement();
  QX_CO_TRY(auto row, co_await queries::fetch_one_of(db, users_with_names, statement));
  co_return user_read_from_row(row);
}

Result<void> assert_not_system(const records::UserDB& user) {
  if (user.system.value())
    return fail(UserError{UserError::Kind::SystemUserProtected});
  return {};
}

} // namespace user_steps
} // namespace qx::access
