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
namespace dxo = objects::dxo;
using Db = tower::ApiConnection;

inline constexpr auto users_with_names = queries::relation<dxo::UserDBWithNames, objects::UserWithNamesColumns>();

// The newest user of the id ("~" and the id) or name; none is the "User" not-found failure.
asio::awaitable<Result<dxo::UserDB>> user_by_reference(Db& db, const objects::UserIdName& reference);
// The same from the view with the creator's and modifier's names.
asio::awaitable<Result<dxo::UserDBWithNames>> user_with_names_by_reference(Db& db,
                                                                           const objects::UserIdName& reference);

Result<dxo::UserRead> user_read_from_row(const dxo::UserDBWithNames& row);
// The user as written by the request's transaction.
asio::awaitable<Result<dxo::UserRead>> read_back(Db& db, const objects::UserId& user);

// SystemUserProtected for a system user.
Result<void> assert_not_system(const dxo::UserDB& user);

} // namespace qx::access::user_steps
