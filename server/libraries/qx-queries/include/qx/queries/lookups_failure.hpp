#pragma once
// How a failed catalog statement of the lookups becomes the request's error: the driver's failure,
// classified for the entity the statement was about (a violated constraint answers 400, a missing
// row 404, the rest 500).

#include <string_view>

#include "qx/database/pg.hpp"
#include "qx/error.hpp"

namespace qx::queries {

QxError statement_failure(std::string_view entity, database::PgError failure);

} // namespace qx::queries
