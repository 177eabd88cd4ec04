#pragma once
// The statements of executions, runs and workers: the run an attempt counts for and the attempt it is
// bound to, what a replay locks and checks, what a mint and a dispatch read, the status writes of
// data versions and workers, and what a worker's request is built from (a worker report's own writes
// and the status writers' locks are in status_writes.hpp). Each reads or writes what its name says;
// every value is bound. A statement named "..._newest_first" is the one a chunked read runs, before
// a chunk's key condition is added.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

// ---- an execution's read ---------------------------------------------------------------------------

// Where each input of the execution's runs stands: the run's function id ("function_id"), the
// input's dependency and version positions and its input index ("requirement_dependency_pos",
// "requirement_version_pos", "requirement_input_idx"), for the inputs with an index and a dependency
// position whose run is of the execution and of one of the functions, newest input first. What the
// answer of an execution needs of its runs and inputs, in one read of four columns: the answer looks
// up only the functions of its plan, so the runs of others are not read.
SqlStatement input_positions_of_execution(const objects::ExecutionId& execution,
                                          std::span<const objects::FunctionId> functions);

// The execution's row of executions__with_status, all its columns in their order, computed for it
// alone: its runs are read once, counted by status, and its status, whether it has finished and its
// counts follow from those counts as the view derives them from the runs. No row when the execution
// is not found.
SqlStatement execution_with_status(const objects::ExecutionId& execution);

// The rows of functions__with_names of the execution's runs' versions, as chunked reads of them give
// them: the versions of the runs in the order the runs are read (newest triggered first) cut into
// chunks of MAX_QUERY_PARAMS, each chunk's distinct versions newest id first,
// with the number of those runs in each row ("runs": through the last one whose version is found);
// in one statement that sends only the answer's rows, however many runs the execution has.
SqlStatement functions_of_execution_runs_by_chunk(const objects::ExecutionId& execution);

// ---- the executions a version's lists keep -------------------------------------------------------

// The executions with a run of the function version, or an attempt that ran it as its patch, as the
// rows of `relation` (for a narrowed list), found from the runs of the version and the attempts of the
// patch by their indexes, never by a walk through every execution until the page is full (the whole
// catalog for a version whose runs are the newest). Read whole, the executions are read by those
// ids (the version's own runs); read for a page's keys, in execution order up to the page's end.
objects::ListQueryParams::NarrowWriter executions_of_function_version(const objects::FunctionVersionId& version);

// The executions with a run that reads a logical table data version whose newest pointer designates
// the physical version, as the rows of `relation` (for a narrowed list). Found from the physical
// version's pointers, then the logical versions they stand for and their readers, by their indexes:
// a page costs the version's own readers, not every input of the catalog.
objects::ListQueryParams::NarrowWriter
executions_reading_table_data_version(const objects::PhysicalTableDataVersionId& version);

// ---- the attempt a run counts ---------------------------------------------------------------------

// The version's newest logical run in the execution.
Result<SqlStatement> newest_logical_run_of_version(const objects::ExecutionId& execution,
                                                   const objects::FunctionVersionId& version);
// The run's current pointer.
Result<SqlStatement> current_run_pointer(const objects::LogicalFunctionRunId& run);
// The run's pointer in force at the time.
SqlStatement run_pointer_at(const objects::LogicalFunctionRunId& run, const objects::AtTime& at);
// The newest attempt of the id, with its names.
Result<SqlStatement> newest_attempt_with_names(const objects::PhysicalFunctionRunId& attempt);
// The current version of the function of the collection, when it is active and enabled.
Result<SqlStatement> enabled_current_function(const objects::CollectionIdName& collection,
                                              const objects::FunctionIdName& function);
// Any one execution of the id.
Result<SqlStatement> first_execution(const objects::ExecutionId& execution);

// ---- replays and mints ---------------------------------------------------------------------------

// The run, its row locked until the transaction ends, so that a second replay of it waits.
Result<SqlStatement> logical_run_for_replay(const objects::LogicalFunctionRunId& run);
// The newest attempt of the execution's function that is requested, dispatched or running.
SqlStatement newest_attempt_in_flight(const objects::ExecutionId& execution, const objects::FunctionId& function);
// The newest function version, and the newest function patch, of the id.
SqlStatement newest_function_version(const objects::FunctionVersionId& version);
SqlStatement newest_function_patch(const objects::FunctionVersionId& patch);
// Of the versions (at most MAX_QUERY_PARAMS), the id and the base path their data is written under:
// the version's own, or its collection's effective one.
SqlStatement base_paths_of_versions(std::span<const objects::FunctionVersionId> versions);

// The versions, the patches and the tables, newest first; and the logical runs and the attempts.
Select function_versions_newest_first();
Select function_patches_newest_first();
Select tables_newest_first();
// The logical runs, newest triggered first.
Select logical_runs_newest_triggered_first();
// The input requirements of logical runs, newest first.
Select run_inputs_newest_first();

// ---- status writes -------------------------------------------------------------------------------

// The newest data version the attempt writes for the table of the name.
Select attempt_data_version_of_table(const objects::PhysicalFunctionRunId& attempt, const objects::TableName& table);
// The newest data version with data of the table whose logical version was triggered at or before
// the time, as the newest Bound pointer of that logical version designates it. The table and the time
// are expressions: bound values, or the columns of an outer row.
Select previous_data_version_with_data(Sql table, Sql at);

// What a data version's status says of its data.
struct DataVersionStatus {
  bool has_data = false;
  bool schema_changed = false;
  std::optional<objects::ColumnCount> column_count;
  std::optional<objects::RowCount> row_count;
  std::optional<objects::ByteCount> data_bytes;
  std::optional<objects::SchemaHash> schema_hash;
  std::optional<objects::PhysicalTableDataVersionId> with_data_table_data_version_id;
};
// The columns a status write sets, in order, with their values.
std::vector<std::pair<std::string_view, objects::SqlValue>> data_version_status_values(const DataVersionStatus& status);
Result<SqlStatement> write_data_version_status(const objects::PhysicalTableDataVersionId& version,
                                               const DataVersionStatus& status);

Result<SqlStatement> set_worker_message_status(const objects::WorkerId& worker, objects::WorkerMessageStatus status);

// ---- what a worker's request is built from -------------------------------------------------------

// The attempts of the ids, newest triggered first, each with the names and paths a worker request
// needs.
SqlStatement attempts_to_execute(std::span<const objects::PhysicalFunctionRunId> attempts);
// The versions of the ids (at most MAX_QUERY_PARAMS), each with the base path of its bundle.
SqlStatement function_versions_with_bundle_path(std::span<const objects::FunctionVersionId> versions);
// The attempt of the id, in triggering order.
SqlStatement attempt_by_id(const objects::PhysicalFunctionRunId& attempt);
// The data versions with names that the attempts wrote, or of the ids (at most MAX_QUERY_PARAMS
// each), newest triggered first.
SqlStatement data_versions_of_attempts(std::span<const objects::PhysicalFunctionRunId> attempts);
SqlStatement data_versions_of_ids(std::span<const objects::PhysicalTableDataVersionId> versions);
// The dependencies of the function in force at its version's definition time that are active.
SqlStatement active_dependencies_of_function_at(const objects::FunctionId& function, const objects::AtTime& at);
// The version of each of the tables (at most MAX_QUERY_PARAMS) in force at the time, whatever its
// status, newest first.
SqlStatement tables_in_force_at(std::span<const objects::TableId> tables, const objects::AtTime& at);
// The id and name of the collections of the ids (at most MAX_QUERY_PARAMS), deleted ones included.
SqlStatement collection_names_of(std::span<const objects::CollectionId> collections);

} // namespace qx::queries
