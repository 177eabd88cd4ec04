#pragma once
// The codes and domains of the errors qx-tables raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::tables::codes {

// clang-format off
// Table lineage.
inline constexpr InlineCode lineage_edge_joins_same_kind{"qx_services::tables::table_flow::141", "qx_services::tables::table_flow:server/libraries/qx-services/src/tables/table_flow.cpp[141]"};

// The DuckDB library and its database.
inline constexpr InlineCode duckdb_database_unavailable{"qx_services::tables::duckdb_api::72", "qx_services::tables::duckdb_api:server/libraries/qx-services/src/tables/duckdb_api.cpp[72]"};
inline constexpr InlineCode duckdb_library_unavailable{"qx_services::tables::duckdb_api::79", "qx_services::tables::duckdb_api:server/libraries/qx-services/src/tables/duckdb_api.cpp[79]"};

// State table downloads.
inline constexpr InlineCode state_table_count{"qx_services::table::layers::download_state::24", "qx_services::table::layers::download_state:server/libraries/qx-services/src/table/layers/download_state.cpp[24]"};

// Table samples.
inline constexpr InlineCode sample_folder_not_created{"qx_services::tables::table_sample::41", "qx_services::tables::table_sample:server/libraries/qx-services/src/tables/table_sample.cpp[41]"};
// clang-format on

} // namespace qx::tables::codes
