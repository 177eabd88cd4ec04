#pragma once
// Statements written whole, with their values bound as text parameters and their rows read in text
// form, for the callers that read rows column by column themselves (the access cache and start-up,
// the catalog's set-up). The statement's name is the function that makes it.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/pg.hpp"

namespace qx::queries {

struct TextStatement {
  std::string text;
  std::vector<database::PgParam> params;
};

// Runs the statement on the connection; its rows, or the driver's failure unchanged.
boost::asio::awaitable<database::PgResultOf<database::PgRows>> run_text(database::PgConnection& conn,
                                                                        const TextStatement& statement);

} // namespace qx::queries
