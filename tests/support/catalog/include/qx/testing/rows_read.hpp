#pragma once
// How many rows of a table the open transaction of a connection has read so far, from the database's
// own counters: the measure of tests that show a statement reads what it needs, not the whole table.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "qx/database/access.hpp"

namespace qx::testing {

// Which reads count: the rows sequential scans read, or those and the rows index scans fetched.
enum class RowsRead { Scanned, ScannedOrFetched };

// The rows of `table` read in the connection's open transaction; 0 when the counters have none.
template <class Domain>
boost::asio::awaitable<std::int64_t> rows_read_in_transaction(database::DomainConnection<Domain>& db,
                                                              std::string_view table, RowsRead reads) {
  const std::string counted = reads == RowsRead::Scanned ? "seq_tup_read" : "seq_tup_read + COALESCE(idx_tup_fetch, 0)";
  const database::SqlStatement statement{
      fmt::format("SELECT {} FROM pg_stat_xact_user_tables WHERE relid = '{}'::regclass", counted, table), {}};
  auto value = co_await database::fetch_optional_scalar<std::int64_t>(db, statement);
  co_return value.value().value_or(0);
}

} // namespace qx::testing
