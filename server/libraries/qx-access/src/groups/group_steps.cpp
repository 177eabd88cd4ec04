#include "groups/group_steps.hpp"

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/records/conversions.hpp"

namespace qx::access {

namespace asio = boost::asio;

std::string GroupError::debug() const { return fmt::format("SystemGroup({:?})", group); }

namespace group_steps {

asio::awaitable<Result<records::GroupDBWithNames>> group_by_reference(Db& db, const objects::GroupIdName& reference) {
  co_return co_await queries::select_one_by(db, groups_with_names, reference);
}

Result<records::Group> group_answer(const records::GroupDBWithNames& row) {
  return records::group_from_row(row).build();
}

asio::awaitable<Result<records::Group>> read_back(Db& db, const objects::GroupId& group) {
  QX_CO_TRY(auto row, co_await queries::select_one_by(db, groups_with_names, group));
  co_return group_answer(row);
}

Result<void> assert_not_system(const records::GroupDBWithNames& group) {
  if (group.system.value())
    return fail(GroupError{group.name.str()});
  return {};
}

asio::awaitable<Result<void>> assert_name_free(Db& db, const objects::GroupName& name) {
  const auto& groups = queries::relations::groups;
  QX_CO_TRY(auto statement, queries::first_group_named(name));
  QX_CO_TRY(auto found, co_await database::fetch_optional_of<records::GroupDB>(db, groups.entity, statement));
  if (found)
    co_return fail(database::SqlError::entity_already_exists(std::string(groups.entity),
                                                             fmt::format(" for 'name' = '{}'", name.str())));
  co_return Result<void>{};
}

} // namespace group_steps
} // namespace qx::access
