#pragma once
// The reads that seed the generators of dated identifiers when the server starts: the newest stored
// identifier of a kind, table by table, in a transaction that sees every project's rows.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/database/pg.hpp"

namespace qx::queries {

// Lets the rest of the transaction see every project's rows, with no project of its own.
boost::asio::awaitable<database::PgResultOf<void>> bypass_row_security(database::PgConnection& conn);

// The newest identifier of the kind (by its key) in the table's "id" column, by date and then by
// counter: only texts of the kind's dated form count, so legacy ids (which may sort after them as
// text) and counters written without their zero padding cannot send the sequence back. None in an
// empty table.
boost::asio::awaitable<database::PgResultOf<std::optional<std::string>>>
newest_logic_id(database::PgConnection& conn, std::string_view key, std::string_view table);

} // namespace qx::queries
