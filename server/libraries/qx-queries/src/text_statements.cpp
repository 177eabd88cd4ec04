/*
 * Sends a prepared text and its separate parameters over the given connection and passes the
 * query's result back unchanged.
 */
#include "qx/queries/text_statements.hpp"

namespace qx::queries {

boost::asio::awaitable<database::PgResultOf<database::PgRows>> run_text(database::PgConnection& conn,
                                                                        const TextStatement& statement) {
  co_return co_await conn.query(statement.text, statement.params);
}

} // namespace qx::queries
