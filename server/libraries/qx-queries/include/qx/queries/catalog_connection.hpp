#pragma once
// The connection every store of the catalog runs its statements on: a request's (or the writer's)
// connection to the API server's component, with its transaction and scope.

#include "qx/database/serving.hpp"

namespace qx::queries {

using CatalogConnection = database::DomainConnection<database::Apiserver>;

} // namespace qx::queries
