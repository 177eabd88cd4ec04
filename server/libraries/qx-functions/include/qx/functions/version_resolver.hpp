#pragma once
// Turns one versions expression of a function's dependency on a table into the logical table data
// versions it names at one moment: one slot per position the expression names, empty where the
// table had no version there. Reads only, on the caller's connection and transaction.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/versions.hpp"
#include "qx/queries/daos/version_resolution.hpp"
#include "qx/records/rows/data_versions.hpp"

namespace qx::functions {

namespace asio = boost::asio;

using ResolvedSlots = std::vector<std::optional<records::LogicalTableDataVersionDB>>;

struct VersionResolver {
  // The consuming function: NEW reads what it has not seen yet.
  objects::FunctionId function_id;
  objects::TableId table_id;
  objects::TableVersions versions;
  objects::AtTime triggered_on;
  // An inverted range of one kind of ends fails (registration) instead of naming nothing (executions).
  bool strict_range = false;

  asio::awaitable<Result<ResolvedSlots>> resolve(queries::CatalogConnection& db) const;
};

// The depth (1 for HEAD) an expression names when it is one version counted back from HEAD, or none
// (none also for a step after HEAD, which names nothing).
std::optional<std::int64_t> head_depth(const objects::TableVersions& versions);

} // namespace qx::functions
