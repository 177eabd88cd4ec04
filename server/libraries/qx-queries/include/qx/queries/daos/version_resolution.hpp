#pragma once
// The reads of the resolution of versions expressions and of an execution plan's versions: the run a
// NEW expression counts from, the newest versions of many tables at once, the pointers of logical
// table data versions at a time and the physical versions they designate. Reads only, on the caller's
// connection and transaction; each runs its statement with the planner settings it was measured
// with, decodes what it answers and fails naming its entity.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

// The newest run of the function triggered strictly before the time, whatever its status, if any
// ("Logical Function Run").
boost::asio::awaitable<Result<std::optional<records::LogicalFunctionRunDB>>>
previous_function_run(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& before);

// The versions of many tables at once, newest first, as many per table as asked: what the resolver
// gives for no expression (HEAD) and for HEAD stepped back, read in one statement for every table
// instead of one per dependency.
struct HeadVersionsRequest {
  objects::TableId table_id;
  std::int64_t depth = 1; // HEAD is 1, HEAD~1 is 2, ...
};
using HeadVersions = std::unordered_map<objects::TableId, std::vector<records::LogicalTableDataVersionDB>>;

// The newest active versions of each table asked at the time, at most its deepest ask, newest first;
// one statement, whose keys are the tables', on the connection's generic plan, read by index (the
// data version's entity).
boost::asio::awaitable<Result<HeadVersions>> newest_versions_of_tables(CatalogConnection& db,
                                                                       std::span<const HeadVersionsRequest> tables,
                                                                       const objects::AtTime& at);

// The tables, of those asked, that hold a version triggered at the very time, whatever its run's status
// (the data version's entity); none asked reads nothing. A request that writes its own versions at that
// time knows them to be its tables' newest unless another version shares the time.
boost::asio::awaitable<Result<std::unordered_set<objects::TableId>>>
tables_with_versions_at(CatalogConnection& db, std::span<const objects::TableId> tables, const objects::AtTime& at);

// The newest pointer of each logical version at the time, in one statement on the connection's
// generic plan, read by index (the pointers' entity); none asked reads nothing.
boost::asio::awaitable<Result<std::vector<records::LogicalTableDataVersionPointerDB>>>
data_version_pointers_at(CatalogConnection& db, std::span<const objects::LogicalTableDataVersionId> versions,
                         const objects::AtTime& at);

// The physical versions of the ids with their run's and function's fields, newest first, in one
// statement; none asked reads nothing (their relation's entity).
boost::asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithFunction>>>
physical_versions_with_function(CatalogConnection& db, std::span<const objects::PhysicalTableDataVersionId> versions);

} // namespace qx::queries
