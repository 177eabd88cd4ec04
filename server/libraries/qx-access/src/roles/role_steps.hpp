#pragma once
// The steps that the role services share: the role a reference names, its read record, the read-back
// after a write, and the fixed-role check.

#include <boost/asio/awaitable.hpp>

#include "qx/access/role_services.hpp"
#include "qx/error.hpp"
#include "qx/queries/daos/roles.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::access::role_steps {

namespace asio = boost::asio;
using Db = queries::CatalogConnection;

// The role of the id ("~" and the id) or name; none is the "Role" not-found failure.
using queries::role_by_reference;
// The role as written by the request's transaction.
asio::awaitable<Result<records::Role>> read_back(Db& db, const objects::RoleId& role);
// FixedRole for a role the system manages.
Result<void> assert_not_fixed(const records::RoleDBWithNames& role);

} // namespace qx::access::role_steps
