#pragma once
// The relations and statements of writing an execution: its row, its logical table data versions,
// the physical versions its plan reports, and the runs that start on hold.

#include <span>

#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/statement.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/runs.hpp"

namespace qx::queries::execution_rows {

extern const Relation<records::ExecutionDB> executions;
extern const Relation<records::LogicalTableDataVersionDB> logical_table_data_versions;
extern const Relation<records::PhysicalTableDataVersionDBWithFunction> physical_table_data_versions_with_function;
extern const Relation<records::LogicalFunctionRunPointerDB> logical_function_run_pointers_current;

// The newest execution of the function version started the given way.
SqlStatement latest_execution_statement(const objects::FunctionVersionId& version, objects::TriggerType trigger_type);
// The newest execution of the function carrying the external uid.
SqlStatement execution_by_external_uid_statement(const objects::FunctionId& function, const objects::ExternalUid& uid);
// The newest run of the execution whose column (function_id or function_version_id) holds the value.
SqlStatement execution_run_statement(const objects::ExecutionId& execution, std::string_view column,
                                     const objects::SqlValue& value);
// Waits for the transaction-long advisory lock of the key text.
SqlStatement advisory_xact_lock_statement(const std::string& key);
// The newest run of the function triggered strictly before the time, whatever its status.
SqlStatement previous_function_run_statement(const objects::FunctionId& function, const objects::AtTime& before);

// The runs of the execution, among `candidates`, that must start on hold: an input version, not
// produced by the run itself, whose newest pointer by `at` is voided or whose producer run is failed
// or on hold.
SqlStatement initial_on_hold_statement(const objects::ExecutionId& execution, const objects::AtTime& at,
                                       std::span<const objects::LogicalFunctionRunId> candidates);

} // namespace qx::queries::execution_rows
