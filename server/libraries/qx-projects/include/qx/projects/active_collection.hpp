#pragma once
// Steps that the services of a collection's resources share.

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/records/rows/collections.hpp"

namespace qx::projects {

namespace asio = boost::asio;

// The active collection a "{collection}" path segment names ("~" and an id, or a name) in the
// connection's project; none is the "Active Collection" not-found failure (1001, 404).
asio::awaitable<Result<records::ActiveCollectionDB>>
find_active_collection(queries::CatalogConnection& db, const objects::CollectionIdName& collection);

// Only source and destination collections carry a connection: a data factory is refused naming it.
Result<void> reject_data_factory_collection(const records::ActiveCollectionDB& collection);

} // namespace qx::projects
