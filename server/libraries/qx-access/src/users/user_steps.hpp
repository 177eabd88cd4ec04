#pragma once
// The steps that the user services share: the user a reference names, the read record of a row, the
// read-back after a write, and the guard of system users.

#include <boost/asio/awaitable.hpp>

#include "qx/access/user_services.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/daos/users.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::access::user_steps {

namespace asio = boost::asio;
using Db = queries::CatalogConnection;

// The newest user of the id ("~" and the id) or name; none is the "User" not-found failure.
using queries::user_by_reference;

Result<access::UserRead> user_read_from_row(const records::UserDBWithNames& row);
// The user as written by the request's transaction.
asio::awaitable<Result<access::UserRead>> read_back(Db& db, const objects::UserId& user);

// SystemUserProtected for a system user.
Result<void> assert_not_system(const records::UserDB& user);

} // namespace qx::access::user_steps
