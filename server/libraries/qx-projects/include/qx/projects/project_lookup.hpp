#pragma once
// The project a path names, as the project layer of the routes resolves it: outside any service, on
// one connection of the read-only pool and without a transaction.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"

namespace qx::database {
struct ServingPool;
}

namespace qx::projects {

// The id of the active project that the reference ("~" and an id, or a name) names, if any.
boost::asio::awaitable<Result<std::optional<objects::ProjectId>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference);

} // namespace qx::projects
