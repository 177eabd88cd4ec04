#pragma once
// The codes and domains of the errors qx-runs raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::runs::codes {

// clang-format off
// Minting and binding at dispatch.
inline constexpr InlineCode no_runnable{"qx_services::logical::layers::dispatch_mint::128", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[128]"};
inline constexpr InlineCode no_runnable_at_assembly{"qx_services::logical::layers::dispatch_mint::171", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[171]"};
inline constexpr InlineCode no_ltdv{"qx_services::logical::layers::dispatch_mint::219", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[219]"};
inline constexpr InlineCode ltdv_already_bound{"qx_services::logical::layers::dispatch_mint::241", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[241]"};
inline constexpr InlineCode no_pointer_event{"qx_queries::daos::pointers::118", "qx_queries::daos::pointers:server/libraries/qx-queries/src/daos/pointers.cpp[118]"};
inline constexpr InlineCode voided_pointer{"qx_queries::daos::pointers::130", "qx_queries::daos::pointers:server/libraries/qx-queries/src/daos/pointers.cpp[130]"};

// The checks before an execution.
inline constexpr InlineCode version_mismatch{"qx_services::execution::layers::execution_version::26", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[26]"};
inline constexpr InlineCode function_running{"qx_services::execution::layers::execution_version::80", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[80]"};
inline constexpr InlineCode dedup_lock_failed{"qx_services::execution::layers::execution_version::117", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[117]"};
inline constexpr InlineCode external_uid_in_use{"qx_services::execution::layers::execution_version::165", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[165]"};
inline constexpr InlineCode function_not_active{"qx_services::execution::layers::execution::58", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[58]"};
inline constexpr InlineCode disabled_trigger_overridden{"qx_services::execution::layers::execution::66", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[66]"};
inline constexpr InlineCode function_not_enabled{"qx_services::execution::layers::execution::72", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[72]"};

// Execution plans.
inline constexpr InlineCode producer_run_missing{"qx_services::execution::layers::execution::254", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[254]"};
inline constexpr InlineCode edge_results_exhausted{"qx_services::execution::layers::execution::469", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[469]"};
inline constexpr InlineCode consumer_run_missing{"qx_services::execution::layers::execution::540", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[540]"};
inline constexpr InlineCode trigger_not_a_function{"qx_services::executions::execute::832", "qx_services::executions::execute:server/libraries/qx-services/src/executions/execute.cpp[832]"};
inline constexpr InlineCode answer_edge_unreachable{"qx_services::executions::execute::885", "qx_services::executions::execute:server/libraries/qx-services/src/executions/execute.cpp[885]"};
inline constexpr InlineCode resolution_edge_unreachable{"qx_services::executions::execute::573", "qx_services::executions::execute:server/libraries/qx-services/src/executions/execute.cpp[573]"};

// Worker callbacks.
inline constexpr InlineCode callback_cannot_stop{"qx_objects::types::basic::typed_enum::306", "qx_objects::types::basic::typed_enum:server/libraries/qx-objects/src/types/basic/typed_enum.cpp[306]"};

// Worker inputs.
inline constexpr InlineCode function_location_invalid{"qx_services::worker_input::function_v2::110", "qx_services::worker_input::function_v2:server/libraries/qx-services/src/worker_input/function_v2.cpp[110]"};
inline constexpr InlineCode streamer_unknown_version{"qx_services::scheduler::message_builder::streamer::48", "qx_services::scheduler::message_builder::streamer:server/libraries/qx-services/src/scheduler/message_builder/streamer.cpp[48]"};
inline constexpr InlineCode fallback_dep_pos_missing{"qx_services::scheduler::message_builder::inputs::298", "qx_services::scheduler::message_builder::inputs:server/libraries/qx-services/src/scheduler/message_builder/inputs.cpp[298]"};
inline constexpr InlineCode fallback_table_missing{"qx_services::scheduler::message_builder::inputs::304", "qx_services::scheduler::message_builder::inputs:server/libraries/qx-services/src/scheduler/message_builder/inputs.cpp[304]"};
inline constexpr InlineCode fallback_collection_missing{"qx_services::scheduler::message_builder::inputs::311", "qx_services::scheduler::message_builder::inputs:server/libraries/qx-services/src/scheduler/message_builder/inputs.cpp[311]"};

// Worker message pulls.
inline constexpr InlineCode worker_pull_refused{"qx_services::workers::worker_message::37", "qx_services::workers::worker_message:server/libraries/qx-services/src/workers/worker_message.cpp[37]"};

// Function runs.
inline constexpr InlineCode run_not_bound{"qx_services::function_run::layers::40", "qx_services::function_run::layers:server/libraries/qx-services/src/function_run/layers.cpp[40]"};
// clang-format on

} // namespace qx::runs::codes
