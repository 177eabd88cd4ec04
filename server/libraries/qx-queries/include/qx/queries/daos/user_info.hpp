#pragma once
// The read of the calling user as its own record shows it: the user's row with the names of its
// creator and modifier, and the roles of its assignments with their names. It writes nothing. A
// failure names the entity whose read failed, so a caller never sees a row or a driver failure.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::queries {

// The catalog's pools, and the count of the writer's ended transactions that a kept record is
// checked against.
using UserInfoPool = database::ServingPool;
using CatalogWrites = database::WriteGroups;

// The caller and the roles of its assignments.
struct CallerRows {
  records::UserDBWithNames user;
  std::vector<records::RoleDBWithNames> roles;
};

// The caller's row, its assignments and their roles in one round trip, each statement seeing the
// catalog as it stands when it runs; the roles ordered by id descending. Past one chunk of
// assignments the roles are read again chunk by chunk in assignment order, each chunk by id
// descending. No such user is the "User" not-found.
boost::asio::awaitable<Result<CallerRows>> caller_rows(CatalogConnection& db, const objects::UserId& user);

} // namespace qx::queries
