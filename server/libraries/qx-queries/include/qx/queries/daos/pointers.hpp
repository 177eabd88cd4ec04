#pragma once
// The logical pointers: which attempt counts for a logical function run and which physical version
// for a logical table data version. History rows are only ever inserted; the current tables, kept by
// the catalog's triggers, hold the newest row per logical id. Also the two reads that the finish of
// an attempt needs: the physical versions the attempts wrote and the logical versions runs produce.
//
// Every operation splits its list into statements of at most MAX_QUERY_PARAMS items, in list order;
// an empty list runs no statement.

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries {

using FunctionRunPointers = std::unordered_map<objects::LogicalFunctionRunId, records::LogicalFunctionRunPointerDB>;
using TableDataVersionPointers =
    std::unordered_map<objects::LogicalTableDataVersionId, records::LogicalTableDataVersionPointerDB>;

// The current pointer of each run that has one; runs without a pointer are absent.
boost::asio::awaitable<Result<FunctionRunPointers>>
read_current_function_run_pointers(CatalogConnection& db, std::span<const objects::LogicalFunctionRunId> runs);

// Appends the rows, exactly as given, to the history.
boost::asio::awaitable<Result<void>>
insert_function_run_pointers(CatalogConnection& db, std::span<const records::LogicalFunctionRunPointerDB> rows);

boost::asio::awaitable<Result<TableDataVersionPointers>>
read_current_table_data_version_pointers(CatalogConnection& db,
                                         std::span<const objects::LogicalTableDataVersionId> versions);

boost::asio::awaitable<Result<void>>
insert_table_data_version_pointers(CatalogConnection& db,
                                   std::span<const records::LogicalTableDataVersionPointerDB> rows);

// The physical versions the attempts wrote: chunk after chunk, each chunk newest first.
boost::asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDB>>>
read_table_data_versions_of_function_runs(CatalogConnection& db,
                                          std::span<const objects::PhysicalFunctionRunId> attempts);

// The logical versions produced by the runs; an absent run stands for the versions without a
// producer. Chunk after chunk, each chunk newest first.
boost::asio::awaitable<Result<std::vector<records::LogicalTableDataVersionDB>>>
read_table_data_versions_of_producers(CatalogConnection& db,
                                      std::span<const std::optional<objects::LogicalFunctionRunId>> producers);

} // namespace qx::queries
