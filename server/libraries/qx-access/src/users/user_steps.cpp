#include "users/user_steps.hpp"

#include <fmt/format.h>

#include "qx/database/entity_access.hpp"
#include "qx/objects/builder.hpp"
#include "qx/queries/access_statements.hpp"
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

namespace {} // namespace

asio::awaitable<Result<records::UserDB>> user_by_reference(Db& db, const objects::UserIdName& reference) {
  QX_CO_TRY(auto statement, queries::newest_user(reference));
  co_return co_await queries::fetch_one_of(db, queries::relations::users, statement);
}

asio::awaitable<Result<records::UserDBWithNames>> user_with_names_by_reference(Db& db,
                                                                               const objects::UserIdName& reference) {
  QX_CO_TRY(auto statement, queries::newest_user_with_names(reference));
  co_return co_await queries::fetch_one_of(db, users_with_names, statement);
}

Result<access::UserRead> user_read_from_row(const records::UserDBWithNames& row) {
  return objects::convert_into<access::UserRead>(row).build();
}

asio::awaitable<Result<access::UserRead>> read_back(Db& db, const objects::UserId& user) {
  QX_CO_TRY(auto statement, queries::newest_user_with_names(user));
  QX_CO_TRY(auto row, co_await queries::fetch_one_of(db, users_with_names, statement));
  co_return user_read_from_row(row);
}

Result<void> assert_not_system(const records::UserDB& user) {
  if (user.system.value())
    return fail(UserError{UserError::Kind::SystemUserProtected});
  return {};
}

asio::awaitable<Result<void>> assert_email_free(Db& db, const std::optional<objects::Email>& email,
                                                const std::optional<objects::UserId>& holder) {
  if (!email)
    co_return Result<void>{};
  const auto& users = queries::relations::users;
  QX_CO_TRY(auto statement, queries::first_user_with_email(*email));
  QX_CO_TRY(auto found, co_await database::fetch_optional_of<records::UserDB>(db, users.entity, statement));
  if (found && (!holder || found->id != *holder))
    co_return fail(database::SqlError::entity_already_exists(std::string(users.entity),
                                                             fmt::format(" for 'email' = '{}'", email->str())));
  co_return Result<void>{};
}

} // namespace user_steps
} // namespace qx::access
