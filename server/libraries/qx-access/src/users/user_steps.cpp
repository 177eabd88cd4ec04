/*
 * Gives the user services their error texts, the conversion of a row to the record they answer
 * with, the read-back after a write and the guard of system users. The create and update services
 * call read_back before they commit, on the connection that wrote.
 */
#include "users/user_steps.hpp"

#include "qx/objects/builder.hpp"

namespace qx::access {

namespace asio = boost::asio;

std::string UserError::message() const {
  switch (kind) {
  case Kind::PasswordChangeNotAllowed:
    return "Password change is not allowed. Use the dedicated password change endpoint";
  case Kind::UserCannotEnableDisableThemselves: return "You cannot enable or disable your own user account";
  case Kind::UpdateRequestHasNothingToUpdate: return "The user update request has nothing to update";
  // The read service also gives this for a system user, as if there were none.
  case Kind::UserNotFound: return "User not found";
  case Kind::NotAllowedToDeleteThemselves: return "You cannot delete your own user account";
  case Kind::SystemUserProtected: return "System users cannot be modified or deleted";
  }
  // Reached when kind holds none of the listed values; the switch has no default.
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

Result<access::UserRead> user_read_from_row(const records::UserDBWithNames& row) {
  return objects::convert_into<access::UserRead>(row).build();
}

asio::awaitable<Result<access::UserRead>> read_back(Db& db, const objects::UserId& user) {
  // The row is read with names because the read record is converted from that form, not from the
  // plain row that was written.
  QX_CO_TRY(auto row, co_await queries::user_with_names(db, user));
  co_return user_read_from_row(row);
}

// The delete and update services both call this before they write anything.
Result<void> assert_not_system(const records::UserDB& user) {
  if (user.system.value())
    return fail(UserError{UserError::Kind::SystemUserProtected});
  return {};
}

} // namespace user_steps
} // namespace qx::access
