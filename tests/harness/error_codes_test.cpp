// Every code that an error raised without an enumeration answers with, and its domain, as clients
// see them. A value changes only on purpose: this table changes with it. Each is declared once,
// written whole, in its library's table (an error_codes.hpp), so that a code read in an answer is
// found by grep.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_codes.hpp"
#include "qx/access/error_codes.hpp"
#include "qx/apiserver/error_codes.hpp"
#include "qx/bridge/error_codes.hpp"
#include "qx/common/error_codes.hpp"
#include "qx/execution/error_codes.hpp"
#include "qx/functions/error_codes.hpp"
#include "qx/http/error_codes.hpp"
#include "qx/objects/error_codes.hpp"
#include "qx/projects/error_codes.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/tables/error_codes.hpp"
#include "qz/aiagent/error_codes.hpp"

namespace error_codes_test {

// One row sets the compiled constant beside the texts it must carry. The texts are typed out here
// and not derived from the constant, because a derived value would follow any change and the
// comparison could not fail. Row order has no effect on the tests, but a repeated row does: it
// raises the count for its name and code above the number of declarations, and the second test
// reports it.
struct Pinned {
  // Names the real constant, so removing or renaming one in a library's table stops this file from
  // compiling until its row is changed as well. That makes the row list a compile-time check on
  // names, while the tests check the values.
  qx::InlineCode constant;
  // The bare identifier, without its namespace, because the scan of the source files also sees
  // just the identifier. Two libraries may therefore declare the same name; both entries are kept
  // and told apart by their codes. Like the two members below, it views a string literal, which
  // lives as long as the program, so copying a row or using the view as a map key leaves nothing
  // dangling.
  std::string_view name;
  // Compared as one whole text and not split into parts, so a row need not follow a fixed shape.
  // Some codes end in a number, as in "qx_objects::types::addresses::12", and others have none, as
  // in "qz_services::ai_agent::services::build". This text must be unique among the rows, whereas
  // a domain may repeat: the registry rows of qz::aiagent share one domain.
  std::string_view code;
  // Comes in several shapes, which must be kept exactly: a module with a path and a number in
  // brackets, the same with backslashes in the path, or the module alone. A doubled backslash in a
  // row is one backslash in the text, so "server\\libraries" stands for server\libraries. Code and
  // domain are compared separately, so when a number that appears in both changes, both texts of
  // the row have to be edited.
  std::string_view domain;
};

// Writes the identifier once and uses it twice, as the constant and as its text, so the two cannot
// drift apart. QX_PINNED(qx::http, route_table_defect, ...) becomes Pinned {
// qx::http::codes::route_table_defect, "route_table_defect", ... }. The space argument is the
// namespace that encloses codes, and it cannot be read off the code: this same row lives in
// qx::http while its code begins with qx_apiserver.
#define QX_PINNED(space, name, code, domain)                                                                           \
  Pinned { space::codes::name, #name, code, domain }

// clang-format off
const Pinned pinned[] = {
    QX_PINNED(qx::server, internal_endpoint_without_address, "qx_server::routers::62", "qx_server::routers:server/binaries/qx-server/src/routers.cpp[62]"),
    QX_PINNED(qx::server, internal_endpoint_invalid_authority, "qx_server::routers::83", "qx_server::routers:server/binaries/qx-server/src/routers.cpp[83]"),
    QX_PINNED(qx::apiserver, api_endpoint_not_found, "qx_apiserver::apiserver::v1::80", "qx_apiserver::apiserver::v1:server/libraries/qx-apiserver/src/apiserver/v1/mod.cpp[80]"),
    QX_PINNED(qx::apiserver, internal_api_endpoint_not_found, "qx_apiserver::apiserver::internal::7", "qx_apiserver::apiserver::internal:server/libraries/qx-apiserver/src/apiserver/internal/mod.cpp[7]"),
    QX_PINNED(qx::apiserver, resource_not_found, "qx_apiserver::router::resources::routes::68", "qx_apiserver::router::resources::routes:server/libraries/qx-apiserver/src/router/resources/routes.cpp[68]"),
    QX_PINNED(qx::http, route_table_defect, "qx_apiserver::router::251", "qx_apiserver::router:server/libraries/qx-apiserver/src/router.cpp[251]"),
    QX_PINNED(qx::http, catch_all_not_at_end, "qx_apiserver::router::261", "qx_apiserver::router:server/libraries/qx-apiserver/src/router.cpp[261]"),
    QX_PINNED(qx::http, parameter_names_differ, "qx_apiserver::router::273", "qx_apiserver::router:server/libraries/qx-apiserver/src/router.cpp[273]"),
    QX_PINNED(qx::http, listener_address_unknown, "qx_apiserver::apiserver::server::151", "qx_apiserver::apiserver::server:server/libraries/qx-apiserver/src/apiserver/server/mod.cpp[151]"),
    QX_PINNED(qx::access, access_token_lifetime_out_of_range, "qx_services::auth::session_steps::64", "qx_services::auth::session_steps:server/libraries/qx-services/src/auth/session_steps.cpp[64]"),
    QX_PINNED(qx::access, session_expiry_out_of_range, "qx_services::auth::session_steps::67", "qx_services::auth::session_steps:server/libraries/qx-services/src/auth/session_steps.cpp[67]"),
    QX_PINNED(qx::common, server_runner_failed, "qx_common::server_runner::327", "qx_common::server_runner:server/libraries/qx-common/src/server_runner.cpp[327]"),
    QX_PINNED(qx::objects, no_address, "qx_objects::types::addresses::12", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[12]"),
    QX_PINNED(qx::objects, no_authority, "qx_objects::types::addresses::24", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[24]"),
    QX_PINNED(qx::objects, empty_authority, "qx_objects::types::addresses::28", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[28]"),
    QX_PINNED(qx::objects, invalid_authority, "qx_objects::types::addresses::31", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[31]"),
    QX_PINNED(qx::objects, invalid_authority_port, "qx_objects::types::addresses::38", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[38]"),
    QX_PINNED(qx::objects, worker_config_not_json, "qx_objects::types::basic::string::73", "qx_objects::types::basic::string:server/libraries/qx-objects/src/types/basic/string.cpp[73]"),
    QX_PINNED(qx::objects, cron_alias_not_supported, "qx_objects::types::basic::cron_mask::11", "qx_objects::types::basic::cron_mask:server/libraries/qx-objects/src/types/basic/cron_mask.cpp[11]"),
    QX_PINNED(qx::objects, invalid_cron_expression, "qx_objects::types::basic::cron_mask::15", "qx_objects::types::basic::cron_mask:server/libraries/qx-objects/src/types/basic/cron_mask.cpp[15]"),
    QX_PINNED(qx::objects, id_generator_already_initialized, "qx_objects::types::basic::id::206", "qx_objects::types::basic::id:server/libraries/qx-objects/src/types/basic/id.cpp[206]"),
    QX_PINNED(qx::objects, graph_store_failure, "qx_objects::graph::qx_graph::7", "qx_objects::graph::qx_graph:server/libraries/qx-objects/src/graph/qx_graph.cpp[7]"),
    QX_PINNED(qx::objects, month_start_month_missing, "qx_objects::clock::204", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[204]"),
    QX_PINNED(qx::objects, month_start_of_invalid_time, "qx_objects::clock::211", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[211]"),
    QX_PINNED(qx::objects, days_in_month_date_missing, "qx_objects::clock::217", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[217]"),
    QX_PINNED(qx::objects, add_months_invalid_time, "qx_objects::clock::225", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[225]"),
    QX_PINNED(qx::objects, add_months_count_overflow, "qx_objects::clock::228", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[228]"),
    QX_PINNED(qx::objects, add_months_year_out_of_range, "qx_objects::clock::232", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[232]"),
    QX_PINNED(qx::objects, bucket_floor_shift_overflow, "qx_objects::clock::247", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[247]"),
    QX_PINNED(qx::objects, bucket_floor_overflow, "qx_objects::clock::254", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[254]"),
    QX_PINNED(qx::objects, bucket_floor_invalid_time, "qx_objects::clock::262", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[262]"),
    QX_PINNED(qx::objects, bucket_floor_unknown_unit, "qx_objects::clock::271", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[271]"),
    QX_PINNED(qx::objects, bucket_add_overflow, "qx_objects::clock::282", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[282]"),
    QX_PINNED(qx::objects, bucket_add_quarters_overflow, "qx_objects::clock::289", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[289]"),
    QX_PINNED(qx::objects, bucket_add_months_invalid_time, "qx_objects::clock::292", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[292]"),
    QX_PINNED(qx::objects, bucket_add_years_invalid_time, "qx_objects::clock::299", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[299]"),
    QX_PINNED(qx::objects, bucket_add_year_out_of_i32, "qx_objects::clock::303", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[303]"),
    QX_PINNED(qx::objects, bucket_add_year_out_of_range, "qx_objects::clock::305", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[305]"),
    QX_PINNED(qx::objects, bucket_add_unknown_unit, "qx_objects::clock::313", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[313]"),
    QX_PINNED(qx::bridge, kept_value_not_stored, "qx_bridge::connection::130", "qx_bridge::connection:server/libraries/qx-bridge/src/connection.cpp[130]"),
    QX_PINNED(qx::bridge, connection_store_io, "qx_bridge::connection::file::33", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[33]"),
    QX_PINNED(qx::bridge, corrupt_connection_record, "qx_bridge::connection::file::40", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[40]"),
    QX_PINNED(qx::bridge, connection_path_without_folder, "qx_bridge::connection::file::128", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[128]"),
    QX_PINNED(qx::bridge, no_connection_configured, "qx_bridge::connection::file::223", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[223]"),
    QX_PINNED(qx::bridge, upsert_without_connection, "qx_bridge::connection::file::154", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[154]"),
    QX_PINNED(qx::bridge, connection_without_name, "qx_bridge::connection::file::163", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[163]"),
    QX_PINNED(qx::bridge, connection_name_not_a_file_name, "qx_bridge::connection::file::276", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[276]"),
    QX_PINNED(qx::bridge, connection_name_taken, "qx_bridge::connection::file::174", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[174]"),
    QX_PINNED(qx::bridge, record_not_serializable, "qx_bridge::connection::file::195", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[195]"),
    QX_PINNED(qx::bridge, document_not_serializable, "qx_bridge::connection::file::202", "qx_bridge::connection::file:server/libraries/qx-bridge/src/connection/file.cpp[202]"),
    QX_PINNED(qx::tables, lineage_edge_joins_same_kind, "qx_services::tables::table_flow::141", "qx_services::tables::table_flow:server/libraries/qx-services/src/tables/table_flow.cpp[141]"),
    QX_PINNED(qx::tables, duckdb_database_unavailable, "qx_services::tables::duckdb_api::72", "qx_services::tables::duckdb_api:server/libraries/qx-services/src/tables/duckdb_api.cpp[72]"),
    QX_PINNED(qx::tables, duckdb_library_unavailable, "qx_services::tables::duckdb_api::79", "qx_services::tables::duckdb_api:server/libraries/qx-services/src/tables/duckdb_api.cpp[79]"),
    QX_PINNED(qx::tables, state_table_count, "qx_services::table::layers::download_state::24", "qx_services::table::layers::download_state:server/libraries/qx-services/src/table/layers/download_state.cpp[24]"),
    QX_PINNED(qx::tables, sample_folder_not_created, "qx_services::tables::table_sample::41", "qx_services::tables::table_sample:server/libraries/qx-services/src/tables/table_sample.cpp[41]"),
    QX_PINNED(qx::projects, data_factory_created_with_connection, "qx_services::collection::service::connection::layer::252", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[252]"),
    QX_PINNED(qx::projects, created_without_connection, "qx_services::collection::service::connection::layer::265", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[265]"),
    QX_PINNED(qx::projects, created_keeping_unstored_values, "qx_services::collection::service::connection::layer::274", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[274]"),
    QX_PINNED(qx::projects, created_document_not_an_object, "qx_services::collection::service::create::209", "qx_services::collection::service::create:server/libraries/qx-services/src/collection/service/create.cpp[209]"),
    QX_PINNED(qx::projects, data_factory_without_connection, "qx_services::collection::service::connection::layer::57", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[57]"),
    QX_PINNED(qx::projects, upsert_incomplete, "qx_services::collection::service::connection::layer::72", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[72]"),
    QX_PINNED(qx::projects, upsert_without_configured_connection, "qx_services::collection::service::connection::layer::193", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[193]"),
    QX_PINNED(qx::projects, connector_kind_changed, "qx_services::collection::service::connection::layer::210", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[210]"),
    QX_PINNED(qx::projects, kept_values_not_stored, "qx_services::collection::service::connection::upsert::182", "qx_services::collection::service::connection::upsert:server/libraries/qx-services/src/collection/service/connection/upsert.cpp[182]"),
    QX_PINNED(qx::projects, read_without_configured_connection, "qx_services::collection::service::connection::layer::226", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[226]"),
    QX_PINNED(qx::projects, invalid_dehydrated_connection, "qx_services::collection::service::connection::layer::139", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[139]"),
    QX_PINNED(qx::projects, duplicate_connection_keys, "qx_services::collection::service::connection::layer::150", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[150]"),
    QX_PINNED(qx::projects, stored_document_not_an_object, "qx_services::collection::service::connection::56", "qx_services::collection::service::connection:server/libraries/qx-services/src/collection/service/connection.cpp[56]"),
    QX_PINNED(qx::execution, function_input_not_serializable, "qx_execution::scheduler::layers::function_runner::114", "qx_execution::scheduler::layers::function_runner:server/libraries/qx-execution/src/scheduler/layers/function_runner.cpp[114]"),
    QX_PINNED(qx::execution, trigger_request_url_invalid, "qx_execution::scheduler::triggers::trigger_messages::142", "qx_execution::scheduler::triggers::trigger_messages:server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.cpp[142]"),
    QX_PINNED(qx::execution, trigger_input_not_serializable, "qx_execution::scheduler::triggers::trigger_messages::198", "qx_execution::scheduler::triggers::trigger_messages:server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.cpp[198]"),
    QX_PINNED(qx::execution, cron_worker_config_missing, "qx_execution::scheduler::triggers::cron_trigger::32", "qx_execution::scheduler::triggers::cron_trigger:server/libraries/qx-execution/src/scheduler/triggers/cron_trigger.cpp[32]"),
    QX_PINNED(qx::execution, cron_worker_config_invalid, "qx_execution::scheduler::triggers::cron_trigger::37", "qx_execution::scheduler::triggers::cron_trigger:server/libraries/qx-execution/src/scheduler/triggers/cron_trigger.cpp[37]"),
    QX_PINNED(qx::execution, stage_location_invalid, "qx_execution::scheduler::triggers::stage_trigger::47", "qx_execution::scheduler::triggers::stage_trigger:server/libraries/qx-execution/src/scheduler/triggers/stage_trigger.cpp[47]"),
    QX_PINNED(qx::execution, stage_unknown_function_version, "qx_execution::scheduler::triggers::stage_trigger::109", "qx_execution::scheduler::triggers::stage_trigger:server/libraries/qx-execution/src/scheduler/triggers/stage_trigger.cpp[109]"),
    QX_PINNED(qx::execution, message_put_interrupted, "qx_execution::scheduler::triggers::trigger_messages::144", "qx_execution::scheduler::triggers::trigger_messages:server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.hpp[144]"),
    QX_PINNED(qx::execution, no_trigger_worker_start, "qx_execution::recovery::tick::71", "qx_execution::recovery::tick:server/libraries/qx-execution/src/recovery/tick.cpp[71]"),
    QX_PINNED(qx::runs, no_runnable, "qx_services::logical::layers::dispatch_mint::128", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[128]"),
    QX_PINNED(qx::runs, no_runnable_at_assembly, "qx_services::logical::layers::dispatch_mint::171", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[171]"),
    QX_PINNED(qx::runs, no_ltdv, "qx_services::logical::layers::dispatch_mint::219", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[219]"),
    QX_PINNED(qx::runs, ltdv_already_bound, "qx_services::logical::layers::dispatch_mint::241", "qx_services::logical::layers::dispatch_mint:server/libraries/qx-services/src/logical/layers/dispatch_mint.cpp[241]"),
    QX_PINNED(qx::runs, no_pointer_event, "qx_queries::daos::pointers::118", "qx_queries::daos::pointers:server/libraries/qx-queries/src/daos/pointers.cpp[118]"),
    QX_PINNED(qx::runs, voided_pointer, "qx_queries::daos::pointers::130", "qx_queries::daos::pointers:server/libraries/qx-queries/src/daos/pointers.cpp[130]"),
    QX_PINNED(qx::runs, version_mismatch, "qx_services::execution::layers::execution_version::26", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[26]"),
    QX_PINNED(qx::runs, function_running, "qx_services::execution::layers::execution_version::80", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[80]"),
    QX_PINNED(qx::runs, dedup_lock_failed, "qx_services::execution::layers::execution_version::117", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[117]"),
    QX_PINNED(qx::runs, external_uid_in_use, "qx_services::execution::layers::execution_version::165", "qx_services::execution::layers::execution_version:server/libraries/qx-services/src/execution/layers/execution_version.cpp[165]"),
    QX_PINNED(qx::runs, function_not_active, "qx_services::execution::layers::execution::58", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[58]"),
    QX_PINNED(qx::runs, disabled_trigger_overridden, "qx_services::execution::layers::execution::66", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[66]"),
    QX_PINNED(qx::runs, function_not_enabled, "qx_services::execution::layers::execution::72", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[72]"),
    QX_PINNED(qx::runs, producer_run_missing, "qx_services::execution::layers::execution::254", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[254]"),
    QX_PINNED(qx::runs, edge_results_exhausted, "qx_services::execution::layers::execution::469", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[469]"),
    QX_PINNED(qx::runs, consumer_run_missing, "qx_services::execution::layers::execution::540", "qx_services::execution::layers::execution:server/libraries/qx-services/src/execution/layers/execution.cpp[540]"),
    QX_PINNED(qx::runs, trigger_not_a_function, "qx_services::executions::execute::832", "qx_services::executions::execute:server/libraries/qx-services/src/executions/execute.cpp[832]"),
    QX_PINNED(qx::runs, answer_edge_unreachable, "qx_services::executions::execute::885", "qx_services::executions::execute:server/libraries/qx-services/src/executions/execute.cpp[885]"),
    QX_PINNED(qx::runs, resolution_edge_unreachable, "qx_services::executions::execute::573", "qx_services::executions::execute:server/libraries/qx-services/src/executions/execute.cpp[573]"),
    QX_PINNED(qx::runs, callback_cannot_stop, "qx_objects::types::basic::typed_enum::306", "qx_objects::types::basic::typed_enum:server/libraries/qx-objects/src/types/basic/typed_enum.cpp[306]"),
    QX_PINNED(qx::runs, function_location_invalid, "qx_services::worker_input::function_v2::110", "qx_services::worker_input::function_v2:server/libraries/qx-services/src/worker_input/function_v2.cpp[110]"),
    QX_PINNED(qx::runs, streamer_unknown_version, "qx_services::scheduler::message_builder::streamer::48", "qx_services::scheduler::message_builder::streamer:server/libraries/qx-services/src/scheduler/message_builder/streamer.cpp[48]"),
    QX_PINNED(qx::runs, fallback_dep_pos_missing, "qx_services::scheduler::message_builder::inputs::298", "qx_services::scheduler::message_builder::inputs:server/libraries/qx-services/src/scheduler/message_builder/inputs.cpp[298]"),
    QX_PINNED(qx::runs, fallback_table_missing, "qx_services::scheduler::message_builder::inputs::304", "qx_services::scheduler::message_builder::inputs:server/libraries/qx-services/src/scheduler/message_builder/inputs.cpp[304]"),
    QX_PINNED(qx::runs, fallback_collection_missing, "qx_services::scheduler::message_builder::inputs::311", "qx_services::scheduler::message_builder::inputs:server/libraries/qx-services/src/scheduler/message_builder/inputs.cpp[311]"),
    QX_PINNED(qx::runs, worker_pull_refused, "qx_services::workers::worker_message::37", "qx_services::workers::worker_message:server/libraries/qx-services/src/workers/worker_message.cpp[37]"),
    QX_PINNED(qx::runs, run_not_bound, "qx_services::function_run::layers::40", "qx_services::function_run::layers:server/libraries/qx-services/src/function_run/layers.cpp[40]"),
    QX_PINNED(qx::execution, dispatch_action_not_supported, "qx_services::scheduler::layers::dispatch::164", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[164]"),
    QX_PINNED(qx::execution, dispatch_start_without_context, "qx_services::scheduler::layers::dispatch::171", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[171]"),
    QX_PINNED(qx::execution, dispatch_start_invalid_context, "qx_services::scheduler::layers::dispatch::177", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[177]"),
    QX_PINNED(qx::execution, dispatch_attempt_not_dispatched, "qx_services::scheduler::layers::dispatch::186", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[186]"),
    QX_PINNED(qx::execution, dispatch_run_in_unexpected_state, "qx_services::scheduler::layers::dispatch::212", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[212]"),
    QX_PINNED(qx::execution, dispatch_function_handover_failed, "qx_services::scheduler::layers::dispatch::292", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[292]"),
    QX_PINNED(qx::execution, dispatch_trigger_unlock_failed, "qx_services::scheduler::layers::dispatch::404", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[404]"),
    QX_PINNED(qx::execution, dispatch_trigger_commit_failed, "qx_services::scheduler::layers::dispatch::410", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[410]"),
    QX_PINNED(qx::execution, dispatch_unknown_worker, "qx_services::scheduler::layers::dispatch::114", "qx_services::scheduler::layers::dispatch:server\\libraries\\qx-services\\src\\scheduler\\layers\\dispatch[114]"),
    QX_PINNED(qx::functions, multiple_workers, "qx_services::function::layers::register::776", "qx_services::function::layers::register:server\\libraries\\qx-services\\src\\function\\layers\\register[776]"),
    QX_PINNED(qz::aiagent, hydrated_project_not_found, "qz_services::ai_agent::services::conn_hydrated::121", "qz_services::ai_agent::services::conn_hydrated"),
    QX_PINNED(qz::aiagent, hydrated_invalid_collection_name, "qz_services::ai_agent::services::conn_hydrated::112", "qz_services::ai_agent::services::conn_hydrated"),
    QX_PINNED(qz::aiagent, hydrated_data_factory_without_connection, "qz_services::ai_agent::services::conn_hydrated::147", "qz_services::ai_agent::services::conn_hydrated"),
    QX_PINNED(qz::aiagent, hydrated_without_configured_connection, "qz_services::ai_agent::services::conn_hydrated::159", "qz_services::ai_agent::services::conn_hydrated"),
    QX_PINNED(qz::aiagent, hydrated_read_needs_agent_identity, "qz_services::ai_agent::services::conn_hydrated::83", "qz_services::ai_agent::services::conn_hydrated"),
    QX_PINNED(qz::aiagent, hydrated_read_not_configured, "qz_services::ai_agent::services::conn_hydrated", "qz_services::ai_agent::services::conn_hydrated"),
    QX_PINNED(qz::aiagent, embedding_dim_not_positive, "qz_services::ai_agent::services::registry::63", "qz_services::ai_agent::services::registry"),
    QX_PINNED(qz::aiagent, embedding_vector_not_base64, "qz_services::ai_agent::services::registry::69", "qz_services::ai_agent::services::registry"),
    QX_PINNED(qz::aiagent, embedding_vector_size_mismatch, "qz_services::ai_agent::services::registry::76", "qz_services::ai_agent::services::registry"),
    QX_PINNED(qz::aiagent, system_row_read_only, "qz_services::ai_agent::services::registry::90", "qz_services::ai_agent::services::registry"),
    QX_PINNED(qz::aiagent, stored_row_not_found, "qz_services::ai_agent::services::error::27", "qz_services::ai_agent::services::error"),
    QX_PINNED(qz::aiagent, corrupt_stored_payload, "qz_services::ai_agent::services::error::35", "qz_services::ai_agent::services::error"),
    QX_PINNED(qz::aiagent, store_pool_missing, "qz_services::ai_agent::services::build", "qz_services::ai_agent::services"),
};
// clang-format on

TEST(ErrorCodes, EveryCodeAndDomainKeepsItsValue) {
  // Works on the compiled constants and needs no source tree, unlike the second test. The checks
  // are EXPECTs, so one run lists all the rows that differ instead of stopping at the first. The
  // row's name is added to the message because a failed comparison shows just the two texts, and
  // these need not contain the identifier.
  for (const Pinned& p : pinned) {
    EXPECT_EQ(p.constant.code(), p.code) << p.name;
    // The sole check on domains in this file: the scan of the source files stops reading a
    // declaration after its code. A domain changed in a library's table is noticed here or not at
    // all.
    EXPECT_EQ(p.constant.domain(), p.domain) << p.name;
  }
}

// The constants as the tables of the source tree declare them: name and code, when the code is one
// literal.
std::multimap<std::string, std::string> declared_codes(const std::filesystem::path& root) {
  // Group 1 is the identifier and group 2 the code. The optional part matches just when one quoted
  // text directly follows the brace and a comma directly follows the text; InlineCode x{"a::1",
  // gives x and a::1, while x{"a::" "1", gives x with group 2 unmatched. Spaces are matched
  // literally, so a declaration laid out differently is not found. The re delimiter is needed
  // because the pattern itself contains a parenthesis followed by a quote, which would end a plain
  // raw string. Static, so the expression is compiled once.
  static const std::regex declaration(R"re(inline constexpr InlineCode (\w+)\{(?:"([^"]*)",)?)re");
  // A multimap, because the namespace is not recorded and one identifier may turn up in several
  // tables. A plain map would keep the first and silently drop the others, hiding a constant that
  // has no row.
  std::multimap<std::string, std::string> out;
  // The folders below the root that are searched. A table kept elsewhere is not read, so its rows
  // would be reported as pinned but not declared; a new top-level folder with such tables has to
  // be added here. If one of the two does not exist, the directory iterator throws
  // std::filesystem::filesystem_error, which GoogleTest reports as a failed test, so a wrong root
  // cannot pass as an empty result.
  for (const char* tree : {"server", "extensions"}) {
    // Visits entries in an unspecified order, which does no harm because the results are compared
    // by counting and not by position. Symlinked directories are not entered by default, so a link
    // to a folder does not make its table count twice.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / tree)) {
      // The whole file name has to match, so a header called my_error_codes.hpp is skipped. A
      // second copy of a table anywhere under the two folders is read as well, and its constants
      // then count as declared twice.
      if (entry.path().filename() != "error_codes.hpp")
        continue;
      // A file that cannot be opened gives an empty text and no matches. That does not go
      // unnoticed: the rows for its constants come out as pinned but not declared. The stream
      // below is created anew for each file, so neither text nor an error state carries over from
      // the one before.
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // Needs a name of its own, since the regex iterators and their matches point into this
      // string. Taking begin and end from text.str() directly would use two different temporaries,
      // both gone before the loop body runs.
      const std::string source = text.str();
      // A default-constructed iterator marks the end of the sequence, and each step continues
      // after the previous match, so one file may yield many constants. When group 2 did not
      // match, the bracketed remark takes the place of the code. It equals no code in the rows, so
      // the constant fails the comparison and the remark appears in the failure message beside its
      // name.
      for (std::sregex_iterator m(source.begin(), source.end(), declaration), end; m != end; ++m)
        out.emplace((*m)[1].str(), (*m)[2].matched ? (*m)[2].str() : "(a code not written as one literal)");
    }
  }
  return out;
}

// A constant added to a table without a row here, or a code that a table spells in pieces, or two
// constants with one code: each would let an answer's code lead nowhere, or to the wrong place.
TEST(ErrorCodes, EveryDeclaredConstantIsPinnedAndEachCodeIsDeclaredOnce) {
  // The test reads the sources while it runs, so whoever starts it has to pass their location in
  // the environment. The folder names are appended to this value, so it must be the directory that
  // contains server and extensions.
  const char* root = std::getenv("QX_SOURCE_DIR");
  // ASSERT and not EXPECT: going on would build a std::filesystem::path from a null pointer, which
  // is undefined behaviour. An unset variable thus fails the test with an explanation instead of
  // skipping it.
  ASSERT_NE(root, nullptr) << "QX_SOURCE_DIR names the source tree";
  const std::multimap<std::string, std::string> declared = declared_codes(root);
  // Has the same type as declared, so the lambda below can compare the two in either direction and
  // a repeated row stays visible as two equal entries.
  std::multimap<std::string, std::string> expected;
  // Counts by code alone, whatever the name. A code not seen before starts at zero, so its first
  // row makes it 1 and a second row with another name makes it 2.
  std::map<std::string_view, int> uses;
  for (const Pinned& p : pinned) {
    expected.emplace(std::string(p.name), std::string(p.code));
    ++uses[p.code];
  }
  // Returns the entries of the second argument that do not occur equally often in the first, which
  // covers surplus as well as absence. If a constant is declared in two files but pinned once, the
  // counts are 2 and 1: the entry is listed twice when declared is the second argument and once
  // when expected is. Each entry is searched for linearly in both maps, which is acceptable for a
  // table of this size.
  auto missing_from = [](const auto& from, const auto& of) {
    std::vector<std::string> out;
    // Name and code are compared as a pair, so a right name with a wrong code counts as missing.
    // The pair type with its const first member is the multimap's own element type.
    for (const auto& [name, code] : of)
      if (std::ranges::count(from, std::pair<const std::string, std::string>(name, code)) !=
          std::ranges::count(of, std::pair<const std::string, std::string>(name, code)))
        out.push_back(name + " " + code);
    return out;
  };
  // The arguments are the place to look in, then the entries to look for. If the source declared
  // no_address with a code ending in 13 while the row says 12, this list would show the entry with
  // 13 and the next list the one with 12. A name in both lists therefore points to a differing
  // code, and a name in this list alone to a constant without a row.
  EXPECT_THAT(missing_from(expected, declared), testing::IsEmpty()) << "declared in a table, not pinned here";
  // A constant that is gone altogether would already have stopped the build, so a name in this
  // list alone means that the scan did not find a declaration the compiler did: one in a header
  // with another name, outside the searched folders or in a layout the pattern does not match.
  EXPECT_THAT(missing_from(declared, expected), testing::IsEmpty()) << "pinned here, not declared whole in a table";
  // Two constants with different names and one code pass both comparisons above, since each row
  // agrees with its own declaration; counting per code is what reveals them. Counting the rows is
  // enough, because the comparisons have already tied the rows to the declarations. The message
  // gives the shared code, and searching the rows for it leads to the names.
  for (const auto& [code, count] : uses)
    EXPECT_EQ(count, 1) << code << " is the code of more than one constant";
}

} // namespace error_codes_test
