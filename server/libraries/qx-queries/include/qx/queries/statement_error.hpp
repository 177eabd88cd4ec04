#pragma once
// The failure of building or running a catalog statement: the database layer's SqlError.

#include "qx/database/sql_error.hpp"

namespace qx::queries {

using SqlError = database::SqlError;

} // namespace qx::queries
