#pragma once
// The steps that the user services share: the user a reference names, the read record of a row, the
// read-back after a write, and the guard of system users.

#include <boost/asio/awaitable.hpp>

#include "qx/access/user_services.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::access::user_steps {

namespace asio = boost::asio;
using Db = tower::ApiConnection;

inline constexpr auto users_with_names = queries::relation<records::UserDBWithNames, objects::UserWithNamesColumns>();

// The newest user of the id ("~" and the id) or name; none is the "User" not-found failure.
asio::awaitable<Result<records::UserDB>> user_by_reference(Db& db, const objects::UserIdName& reference);
// The same from the view with the creator's and modifier's names.
asio::awaitable<Result<records::UserDBWithNames>> user_with_names_by_reference(Db& db,
                                                                               const objects::UserIdName& reference);

Result<access::UserRead> user_read_from_row(const records::UserDBWithNames& row);
// The user as written by the request's transaction.
asio::awaitable<Result<access::UserRead>> read_back(Db& db, const objects::UserId& user);

// SystemUserProtected for a system user.
Result<void> assert_not_system(const records::UserDB& user);

// An e-mail address that another user holds is refused naming the field and the address, before
// the write would meet the column's unique constraint, whose refusal names neither.
asio::awaitable<Result<void>> assert_email_free(Db& db, const std::optional<objects::Email>& email,
                                                const std::optional<objects::UserId>& holder = std::nullopt);

} // namespace qx::access::user_steps
