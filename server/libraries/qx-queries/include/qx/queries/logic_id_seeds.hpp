#pragma once
// The statements that seed the generators of dated identifiers when the server starts: the newest
// stored identifier of a kind, table by table, in a transaction that sees every project's rows.

#include <string_view>

#include "qx/queries/text_statements.hpp"

namespace qx::queries {

// Lets the rest of the transaction see every project's rows, with no project of its own.
TextStatement bypass_row_security();

// The newest identifier of the kind (by its key) in the table's "id" column, by date and then by
// counter: only texts of the kind's dated form count, so legacy ids (which may sort after them as
// text) and counters written without their zero padding cannot send the sequence back. One row, or
// none for a table without such an identifier.
TextStatement newest_logic_id(std::string_view key, std::string_view table);

} // namespace qx::queries
