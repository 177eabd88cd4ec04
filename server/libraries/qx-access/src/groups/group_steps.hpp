#pragma once
// The steps that the group services share: the answer record of a row, the read-back after a write
// and the system-group guard.

#include <boost/asio/awaitable.hpp>

#include "qx/access/group_services.hpp"
#include "qx/error.hpp"
#include "qx/queries/daos/groups.hpp"
#include "qx/records/rows/collections.hpp"

namespace qx::access::group_steps {

namespace asio = boost::asio;
using Db = queries::CatalogConnection;

Result<records::Group> group_answer(const records::GroupDBWithNames& row);
// The group as written by the request's transaction.
asio::awaitable<Result<records::Group>> read_back(Db& db, const objects::GroupId& group);
// SystemGroup, with the stored name, for a group the system manages.
Result<void> assert_not_system(const records::GroupDBWithNames& group);

} // namespace qx::access::group_steps
