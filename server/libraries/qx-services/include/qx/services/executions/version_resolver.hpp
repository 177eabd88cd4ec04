#pragma once
// Turns one versions expression of a function's dependency on a table into the logical table data
// versions it names at one moment: one slot per position the expression names, empty where the
// table had no version there. Reads only, on the caller's connection and transaction.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/dxo/rows/data_versions.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/versions.hpp"

namespace qx::services {

namespace asio = boost::asio;

using ResolvedSlots = std::vector<std::optional<objects::dxo::LogicalTableDataVersionDB>>;

struct VersionResolver {
  // The consuming function: NEW reads what it has not seen yet.
  objects::FunctionId function_id;
  objects::TableId table_id;
  objects::TableVersions versions;
  objects::AtTime triggered_on;
  // An inverted range of one kind of ends fails (registration) instead of naming nothing (executions).
  bool strict_range = false;

  asio::awaitable<Result<ResolvedSlots>> resolve(database::DomainConnection<database::Apiserver>& db) const;
};

// The expression a function reads of its own output: every HEAD-relative version one further back;
// no expression reads HEAD~1.
objects::TableVersions self_dependency_versions(const objects::TableVersions& versions);

} // namespace qx::services
