#pragma once
// The steps that the role services share: the role a reference names, its read record, the read-back
// after a write, and the fixed-role check.

#include <boost/asio/awaitable.hpp>

#include "qx/access/role_services.hpp"
#include "qx/error.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::access::role_steps {

namespace asio = boost::asio;
using Db = tower::ApiConnection;

inline constexpr auto roles_with_names = queries::relation<records::RoleDBWithNames, objects::RoleWithNamesColumns>();

// The role of the id ("~" and the id) or name; none is the "Role" not-found failure.
asio::awaitable<Result<records::RoleDBWithNames>> role_by_reference(Db& db, const objects::RoleIdName& reference);
// The role as written by the request's transaction.
asio::awaitable<Result<records::Role>> read_back(Db& db, const objects::RoleId& role);
// FixedRole for a role the system manages.
Result<void> assert_not_fixed(const records::RoleDBWithNames& role);

} // namespace qx::access::role_steps
