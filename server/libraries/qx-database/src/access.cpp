/*
 * Builds the error for a query that had to return a row but got none, and instantiates the
 * row-reading templates for connections of the `Apiserver` domain.
 */
#include "qx/database/access.hpp"

namespace qx::database::detail {

PgError row_not_found() {
  return PgError{
      PgError::Kind::RowNotFound, "no rows returned by a query that expected to return at least one row", {}};
}

} // namespace qx::database::detail

namespace qx::database {

template asio::awaitable<PgResultOf<PgRows>> run_rows(DomainConnection<Apiserver>&, const SqlStatement&);
template asio::awaitable<PgResultOf<PgRowStream>> open_rows(DomainConnection<Apiserver>&, const SqlStatement&);

} // namespace qx::database
