/*
 * Converts a driver failure to a QxError through SqlError, copying the entity name and taking over
 * the failure.
 */
#include "qx/queries/lookups_failure.hpp"

#include <string>

#include "qx/database/sql_error.hpp"

namespace qx::queries {

QxError statement_failure(std::string_view entity, database::PgError failure) {
  return QxError::from_sql_error(database::SqlError::from_driver_error(std::string(entity), std::move(failure)));
}

} // namespace qx::queries
