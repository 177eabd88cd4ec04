#pragma once
// The steps of every service that gives a role to a user or takes it away: whether the assignment
// exists, the new assignment's row and its insert, the assignment with its names, the guard of
// fixed assignments and the delete. Each runs on the request's connection, inside its transaction.

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::access::user_role_steps {

namespace asio = boost::asio;
using Db = tower::ApiConnection;

inline constexpr auto users_roles_with_names =
    queries::relation<records::UserRoleDBWithNames, objects::UserRoleWithNamesColumns>();

// "A User Role already exists for ..." when the user holds the role.
asio::awaitable<Result<void>> assert_user_role_absent(Db& db, const objects::RoleId& role, const objects::UserId& user);
// "Could not find the requested User Role for ..." when the user does not hold the role.
asio::awaitable<Result<void>> assert_user_role_present(Db& db, const objects::RoleId& role,
                                                       const objects::UserId& user);

// A new assignment of the role to the user, not fixed, made by the requester at the request's time.
Result<records::UserRoleDB> build_user_role(const objects::RoleId& role, const objects::UserId& user,
                                            const records::RequestContext& requester);
// A taken pair fails on the unique index of (user_id, role_id).
asio::awaitable<Result<void>> insert_user_role(Db& db, const records::UserRoleDB& user_role);

// The assignment with the user's, the role's and the adder's names; none is the "User Role"
// not-found failure.
asio::awaitable<Result<records::UserRoleDBWithNames>> read_user_role_with_names(Db& db, const objects::RoleId& role,
                                                                                const objects::UserId& user);
asio::awaitable<Result<records::UserRoleDBWithNames>> read_user_role_with_names(Db& db, const objects::UserRoleId& id);

// FixedUserRole, naming the role and the user, for an assignment the system seeded.
Result<void> assert_user_role_not_fixed(const records::UserRoleDBWithNames& user_role);

asio::awaitable<Result<void>> delete_user_role(Db& db, const objects::RoleId& role, const objects::UserId& user);

} // namespace qx::access::user_role_steps
