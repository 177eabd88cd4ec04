#pragma once
// Steps of the services that read a table's data: the definition of the table in force at a time,
// and where in storage the newest data of that table at that time lies.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/daos/tables.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/table_schema.hpp"
#include "qx/storage/path.hpp"

namespace qx::tables {

namespace asio = boost::asio;

// The newest definition of the table at the time, when it is Active or Frozen. A table not defined
// yet, or whose newest definition then is Deleted, is the "Table" not-found failure (1001, 404).
asio::awaitable<Result<records::TableDBWithNames>> find_table_at(queries::CatalogConnection& db,
                                                                 const objects::AtTime& at,
                                                                 const objects::CollectionIdName& collection,
                                                                 const objects::TableIdName& table);

// The storage location of the table's newest data version with data at the time; none when the table
// has no such version. Versions produced by runs not committed yet count only when asked for.
asio::awaitable<Result<std::optional<storage::SPath>>> table_data_location(queries::CatalogConnection& db,
                                                                           const objects::TriggeredOn& triggered_on,
                                                                           const objects::TableId& table_id,
                                                                           objects::UncommittedStatus uncommitted);

// The two steps above for a table addressed at a time.
asio::awaitable<Result<std::optional<storage::SPath>>> locate_table_data(queries::CatalogConnection& db,
                                                                         const records::TableAtIdName& table);

} // namespace qx::tables
