#include "qx/database/access.hpp"

namespace qx::database::detail {

PgError row_not_found() {
  return PgError{
      PgError::Kind::RowNotFound, "no rows returned by a query that expected to return at least one row", {}};
}

} // namespace qx::database::detail
