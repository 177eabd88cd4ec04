/*
 * Holds the checks and reads around a role write: refusing fixed roles before it, and returning
 * the stored role with its names after it.
 */
#include "roles/role_steps.hpp"

#include "qx/records/conversions.hpp"

namespace qx::access::role_steps {

asio::awaitable<Result<records::Role>> read_back(Db& db, const objects::RoleId& role) {
  QX_CO_TRY(auto row, co_await queries::role_with_names(db, role));
  co_return records::role_from_row(row).build();
}

Result<void> assert_not_fixed(const records::RoleDBWithNames& role) {
  if (role.fixed.value())
    return fail(RoleError{role.name.str()});
  return {};
}

} // namespace qx::access::role_steps
