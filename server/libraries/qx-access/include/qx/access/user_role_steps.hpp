#pragma once
// The steps of every service that gives a role to a user or takes it away, beside the reads and
// writes of the user role store: the new assignment's row and the guard of fixed assignments.

#include "qx/error.hpp"
#include "qx/queries/daos/user_roles.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::access::user_role_steps {

using Db = queries::CatalogConnection;

// A new assignment of the role to the user, not fixed, made by the requester at the request's time.
Result<records::UserRoleDB> build_user_role(const objects::RoleId& role, const objects::UserId& user,
                                            const records::RequestContext& requester);

// FixedUserRole, naming the role and the user, for an assignment the system seeded.
Result<void> assert_user_role_not_fixed(const records::UserRoleDBWithNames& user_role);

} // namespace qx::access::user_role_steps
