#pragma once
// The steps that the group services share: the group a reference names in the request's project,
// the answer record of a row, the read-back after a write, the system-group guard and the name check.

#include <boost/asio/awaitable.hpp>

#include "qx/access/group_services.hpp"
#include "qx/error.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/records/rows/collections.hpp"

namespace qx::access::group_steps {

namespace asio = boost::asio;
using Db = tower::ApiConnection;

inline constexpr auto groups_with_names =
    queries::relation<records::GroupDBWithNames, objects::GroupWithNamesColumns>();

// The group of the id ("~" and the id) or the exact name; the project's row security hides other
// projects' groups, so theirs are the "Group" not-found failure too.
asio::awaitable<Result<records::GroupDBWithNames>> group_by_reference(Db& db, const objects::GroupIdName& reference);
Result<records::Group> group_answer(const records::GroupDBWithNames& row);
// The group as written by the request's transaction.
asio::awaitable<Result<records::Group>> read_back(Db& db, const objects::GroupId& group);
// SystemGroup, with the stored name, for a group the system manages.
Result<void> assert_not_system(const records::GroupDBWithNames& group);
// "A Group already exists for 'name' = ..." when the project has a group of the name.
asio::awaitable<Result<void>> assert_name_free(Db& db, const objects::GroupName& name);

} // namespace qx::access::group_steps
