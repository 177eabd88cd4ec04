#pragma once
// The codes and domains of the errors the agent store raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qz::aiagent::codes {

using qx::InlineCode;

// clang-format off
// Hydrated connection reads.
inline constexpr InlineCode hydrated_project_not_found{"qz_services::ai_agent::services::conn_hydrated::121", "qz_services::ai_agent::services::conn_hydrated"};
inline constexpr InlineCode hydrated_invalid_collection_name{"qz_services::ai_agent::services::conn_hydrated::112", "qz_services::ai_agent::services::conn_hydrated"};
inline constexpr InlineCode hydrated_data_factory_without_connection{"qz_services::ai_agent::services::conn_hydrated::147", "qz_services::ai_agent::services::conn_hydrated"};
inline constexpr InlineCode hydrated_without_configured_connection{"qz_services::ai_agent::services::conn_hydrated::159", "qz_services::ai_agent::services::conn_hydrated"};
inline constexpr InlineCode hydrated_read_needs_agent_identity{"qz_services::ai_agent::services::conn_hydrated::83", "qz_services::ai_agent::services::conn_hydrated"};
inline constexpr InlineCode hydrated_read_not_configured{"qz_services::ai_agent::services::conn_hydrated", "qz_services::ai_agent::services::conn_hydrated"};

// Embeddings and the registry.
inline constexpr InlineCode embedding_dim_not_positive{"qz_services::ai_agent::services::registry::63", "qz_services::ai_agent::services::registry"};
inline constexpr InlineCode embedding_vector_not_base64{"qz_services::ai_agent::services::registry::69", "qz_services::ai_agent::services::registry"};
inline constexpr InlineCode embedding_vector_size_mismatch{"qz_services::ai_agent::services::registry::76", "qz_services::ai_agent::services::registry"};
inline constexpr InlineCode system_row_read_only{"qz_services::ai_agent::services::registry::90", "qz_services::ai_agent::services::registry"};

// Stored rows.
inline constexpr InlineCode stored_row_not_found{"qz_services::ai_agent::services::error::27", "qz_services::ai_agent::services::error"};
inline constexpr InlineCode corrupt_stored_payload{"qz_services::ai_agent::services::error::35", "qz_services::ai_agent::services::error"};

// The store services.
inline constexpr InlineCode store_pool_missing{"qz_services::ai_agent::services::build", "qz_services::ai_agent::services"};
// clang-format on

} // namespace qz::aiagent::codes
