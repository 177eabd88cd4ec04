#pragma once
// The codes and domains of the errors qx-objects raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::objects::codes {

// clang-format off
// Address and authority lists.
inline constexpr InlineCode no_address{"qx_objects::types::addresses::12", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[12]"};
inline constexpr InlineCode no_authority{"qx_objects::types::addresses::24", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[24]"};
inline constexpr InlineCode empty_authority{"qx_objects::types::addresses::28", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[28]"};
inline constexpr InlineCode invalid_authority{"qx_objects::types::addresses::31", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[31]"};
inline constexpr InlineCode invalid_authority_port{"qx_objects::types::addresses::38", "qx_objects::types::addresses:server/libraries/qx-objects/src/types/addresses.cpp[38]"};

// Worker configurations.
inline constexpr InlineCode worker_config_not_json{"qx_objects::types::basic::string::73", "qx_objects::types::basic::string:server/libraries/qx-objects/src/types/basic/string.cpp[73]"};

// Cron masks.
inline constexpr InlineCode cron_alias_not_supported{"qx_objects::types::basic::cron_mask::11", "qx_objects::types::basic::cron_mask:server/libraries/qx-objects/src/types/basic/cron_mask.cpp[11]"};
inline constexpr InlineCode invalid_cron_expression{"qx_objects::types::basic::cron_mask::15", "qx_objects::types::basic::cron_mask:server/libraries/qx-objects/src/types/basic/cron_mask.cpp[15]"};

// Identifier generators.
inline constexpr InlineCode id_generator_already_initialized{"qx_objects::types::basic::id::206", "qx_objects::types::basic::id:server/libraries/qx-objects/src/types/basic/id.cpp[206]"};

// Graph stores.
inline constexpr InlineCode graph_store_failure{"qx_objects::graph::qx_graph::7", "qx_objects::graph::qx_graph:server/libraries/qx-objects/src/graph/qx_graph.cpp[7]"};

// Broken invariants of the calendar arithmetic.
inline constexpr InlineCode month_start_month_missing{"qx_objects::clock::204", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[204]"};
inline constexpr InlineCode month_start_of_invalid_time{"qx_objects::clock::211", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[211]"};
inline constexpr InlineCode days_in_month_date_missing{"qx_objects::clock::217", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[217]"};
inline constexpr InlineCode add_months_invalid_time{"qx_objects::clock::225", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[225]"};
inline constexpr InlineCode add_months_count_overflow{"qx_objects::clock::228", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[228]"};
inline constexpr InlineCode add_months_year_out_of_range{"qx_objects::clock::232", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[232]"};
inline constexpr InlineCode bucket_floor_shift_overflow{"qx_objects::clock::247", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[247]"};
inline constexpr InlineCode bucket_floor_overflow{"qx_objects::clock::254", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[254]"};
inline constexpr InlineCode bucket_floor_invalid_time{"qx_objects::clock::262", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[262]"};
inline constexpr InlineCode bucket_floor_unknown_unit{"qx_objects::clock::271", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[271]"};
inline constexpr InlineCode bucket_add_overflow{"qx_objects::clock::282", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[282]"};
inline constexpr InlineCode bucket_add_quarters_overflow{"qx_objects::clock::289", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[289]"};
inline constexpr InlineCode bucket_add_months_invalid_time{"qx_objects::clock::292", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[292]"};
inline constexpr InlineCode bucket_add_years_invalid_time{"qx_objects::clock::299", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[299]"};
inline constexpr InlineCode bucket_add_year_out_of_i32{"qx_objects::clock::303", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[303]"};
inline constexpr InlineCode bucket_add_year_out_of_range{"qx_objects::clock::305", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[305]"};
inline constexpr InlineCode bucket_add_unknown_unit{"qx_objects::clock::313", "qx_objects::clock:server/libraries/qx-objects/src/clock.cpp[313]"};
// clang-format on

} // namespace qx::objects::codes
