/*
 * Holds what the user role services share: the texts of their errors, the row of a new assignment
 * and the guard of fixed ones.
 */
#include "qx/access/user_role_steps.hpp"

#include <fmt/format.h>

#include "qx/access/user_role_services.hpp"
#include "qx/records/builders.hpp"

namespace qx::access {

std::string UserRoleError::message() const {
  switch (kind) {
  case Kind::FixedUserRole:
    return fmt::format("The role [{}] for user [{}] is a fixed user role and cannot be deleted", role, user);
  case Kind::CannotGrantRoleToSystemUser: return fmt::format("Roles cannot be granted to system user [{}]", user);
  }
  // Reached when kind holds none of the listed values; the switch has no default.
  return {};
}

std::string UserRoleError::debug() const {
  switch (kind) {
  // The {:?} form quotes and escapes the names, where message() puts them in brackets as they are.
  case Kind::FixedUserRole: return fmt::format("FixedUserRole({:?}, {:?})", role, user);
  case Kind::CannotGrantRoleToSystemUser: return fmt::format("CannotGrantRoleToSystemUser({:?})", user);
  }
  return {};
}

namespace user_role_steps {

// The id and the fixed flag are not set here and are left to the builder; the create service reads
// the new row back by that id.
Result<records::UserRoleDB> build_user_role(const objects::RoleId& role, const objects::UserId& user,
                                            const records::RequestContext& requester) {
  records::UserRoleDBBuilder builder;
  builder.set(&records::UserRoleDB::role_id, role);
  builder.set(&records::UserRoleDB::user_id, user);
  builder.set(&records::UserRoleDB::added_on, objects::AtTime(requester.time));
  builder.set(&records::UserRoleDB::added_by_id, requester.user_id);
  return builder.build();
}

Result<void> assert_user_role_not_fixed(const records::UserRoleDBWithNames& user_role) {
  if (user_role.fixed.value())
    return fail(UserRoleError::fixed_user_role(user_role.role.str(), user_role.user.str()));
  return {};
}

} // namespace user_role_steps
} // namespace qx::access
