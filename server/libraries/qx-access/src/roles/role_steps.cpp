#include "roles/role_steps.hpp"

#include "qx/queries/access_statements.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/conversions.hpp"

namespace qx::access::role_steps {

namespace {

template <class K> asio::awaitable<Result<records::RoleDBWithNames>> role_by(Db& db, const K& key) {
  QX_CO_TRY(auto statement, queries::newest_role_with_names(key));
  co_return co_await queries::fetch_one_of(db, roles_with_names, statement);
}

} // namespace

asio::awaitable<Result<records::RoleDBWithNames>> role_by_reference(Db& db, const objects::RoleIdName& reference) {
  co_return co_await role_by(db, reference);
}

asio::awaitable<Result<records::Role>> read_back(Db& db, const objects::RoleId& role) {
  QX_CO_TRY(auto row, co_await role_by(db, role));
  co_return records::role_from_row(row).build();
}

Result<void> assert_not_fixed(const records::RoleDBWithNames& role) {
  if (role.fixed.value())
    return fail(RoleError{role.name.str()});
  return {};
}

} // namespace qx::access::role_steps
