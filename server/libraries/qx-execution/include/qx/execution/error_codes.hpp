#pragma once
// The codes and domains of the errors qx-execution raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::execution::codes {

// clang-format off
// Function runner messages.
inline constexpr InlineCode function_input_not_serializable{"qx_execution::scheduler::layers::function_runner::114", "qx_execution::scheduler::layers::function_runner:server/libraries/qx-execution/src/scheduler/layers/function_runner.cpp[114]"};

// Trigger messages.
inline constexpr InlineCode trigger_request_url_invalid{"qx_execution::scheduler::triggers::trigger_messages::142", "qx_execution::scheduler::triggers::trigger_messages:server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.cpp[142]"};
inline constexpr InlineCode trigger_input_not_serializable{"qx_execution::scheduler::triggers::trigger_messages::198", "qx_execution::scheduler::triggers::trigger_messages:server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.cpp[198]"};
inline constexpr InlineCode cron_worker_config_missing{"qx_execution::scheduler::triggers::cron_trigger::32", "qx_execution::scheduler::triggers::cron_trigger:server/libraries/qx-execution/src/scheduler/triggers/cron_trigger.cpp[32]"};
inline constexpr InlineCode cron_worker_config_invalid{"qx_execution::scheduler::triggers::cron_trigger::37", "qx_execution::scheduler::triggers::cron_trigger:server/libraries/qx-execution/src/scheduler/triggers/cron_trigger.cpp[37]"};
inline constexpr InlineCode stage_location_invalid{"qx_execution::scheduler::triggers::stage_trigger::47", "qx_execution::scheduler::triggers::stage_trigger:server/libraries/qx-execution/src/scheduler/triggers/stage_trigger.cpp[47]"};
inline constexpr InlineCode stage_unknown_function_version{"qx_execution::scheduler::triggers::stage_trigger::109", "qx_execution::scheduler::triggers::stage_trigger:server/libraries/qx-execution/src/scheduler/triggers/stage_trigger.cpp[109]"};

// Message puts.
inline constexpr InlineCode message_put_interrupted{"qx_execution::scheduler::triggers::trigger_messages::144", "qx_execution::scheduler::triggers::trigger_messages:server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.hpp[144]"};

// Recovery.
inline constexpr InlineCode no_trigger_worker_start{"qx_execution::recovery::tick::71", "qx_execution::recovery::tick:server/libraries/qx-execution/src/recovery/tick.cpp[71]"};

// The dispatch of locked messages.
inline constexpr InlineCode dispatch_action_not_supported{"qx_services::scheduler::layers::dispatch::164", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[164])"};
inline constexpr InlineCode dispatch_start_without_context{"qx_services::scheduler::layers::dispatch::171", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[171])"};
inline constexpr InlineCode dispatch_start_invalid_context{"qx_services::scheduler::layers::dispatch::177", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[177])"};
inline constexpr InlineCode dispatch_attempt_not_dispatched{"qx_services::scheduler::layers::dispatch::186", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[186])"};
inline constexpr InlineCode dispatch_run_in_unexpected_state{"qx_services::scheduler::layers::dispatch::212", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[212])"};
inline constexpr InlineCode dispatch_function_handover_failed{"qx_services::scheduler::layers::dispatch::292", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[292])"};
inline constexpr InlineCode dispatch_trigger_unlock_failed{"qx_services::scheduler::layers::dispatch::404", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[404])"};
inline constexpr InlineCode dispatch_trigger_commit_failed{"qx_services::scheduler::layers::dispatch::410", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[410])"};
inline constexpr InlineCode dispatch_unknown_worker{"qx_services::scheduler::layers::dispatch::114", R"(qx_services::scheduler::layers::dispatch:server\libraries\qx-services\src\scheduler\layers\dispatch[114])"};
// clang-format on

} // namespace qx::execution::codes
