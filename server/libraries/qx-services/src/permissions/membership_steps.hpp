#pragma once
// The steps that give a user a role and take it back: the existence checks, the new membership
// record, its insertion, its read with names, the fixed-membership guard and its deletion.

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/dxo/envelope.hpp"
#include "qx/objects/dxo/rows/identity.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::services::membership_steps {

namespace asio = boost::asio;
namespace dxo = objects::dxo;
using Db = tower::ApiConnection;

// "A User Role already exists ..." when the user holds the role.
asio::awaitable<Result<void>> assert_user_role_absent(Db& db, const objects::RoleId& role, const objects::UserId& user);
// "Could not find the requested User Role ..." when the user does not hold the role.
asio::awaitable<Result<void>> assert_user_role_present(Db& db, const objects::RoleId& role,
                                                       const objects::UserId& user);
// Not fixed, added by the requester at the request's time.
Result<dxo::UserRoleDB> new_user_role(const objects::RoleId& role, const objects::UserId& user,
                                      const dxo::RequestContext& requester);
asio::awaitable<Result<void>> insert_user_role(Db& db, const dxo::UserRoleDB& membership);
asio::awaitable<Result<dxo::UserRoleDBWithNames>> read_user_role_with_names(Db& db, const objects::RoleId& role,
                                                                            const objects::UserId& user);
// FixedUserRole, naming the role and the user.
Result<void> assert_user_role_not_fixed(const dxo::UserRoleDBWithNames& membership);
asio::awaitable<Result<void>> delete_user_role(Db& db, const objects::RoleId& role, const objects::UserId& user);

} // namespace qx::services::membership_steps
