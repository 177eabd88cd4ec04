/*
 * Holds the steps that the group handlers share: building the answer from a row, reading a written
 * group again with its names, and refusing a system group.
 */
#include "groups/group_steps.hpp"

#include <fmt/format.h>

#include "qx/records/conversions.hpp"

namespace qx::access {

namespace asio = boost::asio;

// The name is quoted and escaped: a group named ops gives SystemGroup("ops").
std::string GroupError::debug() const { return fmt::format("SystemGroup({:?})", group); }

namespace group_steps {

Result<records::Group> group_answer(const records::GroupDBWithNames& row) {
  return records::group_from_row(row).build();
}

asio::awaitable<Result<records::Group>> read_back(Db& db, const objects::GroupId& group) {
  QX_CO_TRY(auto row, co_await queries::group_with_names(db, group));
  co_return group_answer(row);
}

Result<void> assert_not_system(const records::GroupDBWithNames& group) {
  if (group.system.value())
    return fail(GroupError{group.name.str()});
  return {};
}

} // namespace group_steps
} // namespace qx::access
