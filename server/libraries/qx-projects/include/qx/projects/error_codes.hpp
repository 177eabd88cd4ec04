#pragma once
// The codes and domains of the errors qx-projects raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::projects::codes {

// clang-format off
// A collection created with its connection.
inline constexpr InlineCode data_factory_created_with_connection{"qx_services::collection::service::connection::layer::252", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[252]"};
inline constexpr InlineCode created_without_connection{"qx_services::collection::service::connection::layer::265", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[265]"};
inline constexpr InlineCode created_keeping_unstored_values{"qx_services::collection::service::connection::layer::274", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[274]"};
inline constexpr InlineCode created_document_not_an_object{"qx_services::collection::service::create::209", "qx_services::collection::service::create:server/libraries/qx-services/src/collection/service/create.cpp[209]"};

// Connection upserts and reads.
inline constexpr InlineCode data_factory_without_connection{"qx_services::collection::service::connection::layer::57", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[57]"};
inline constexpr InlineCode upsert_incomplete{"qx_services::collection::service::connection::layer::72", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[72]"};
inline constexpr InlineCode upsert_without_configured_connection{"qx_services::collection::service::connection::layer::193", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[193]"};
inline constexpr InlineCode connector_kind_changed{"qx_services::collection::service::connection::layer::210", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[210]"};
inline constexpr InlineCode kept_values_not_stored{"qx_services::collection::service::connection::upsert::182", "qx_services::collection::service::connection::upsert:server/libraries/qx-services/src/collection/service/connection/upsert.cpp[182]"};
inline constexpr InlineCode read_without_configured_connection{"qx_services::collection::service::connection::layer::226", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[226]"};

// Connection documents.
inline constexpr InlineCode invalid_dehydrated_connection{"qx_services::collection::service::connection::layer::139", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[139]"};
inline constexpr InlineCode duplicate_connection_keys{"qx_services::collection::service::connection::layer::150", "qx_services::collection::service::connection::layer:server/libraries/qx-services/src/collection/service/connection/layer.cpp[150]"};
inline constexpr InlineCode stored_document_not_an_object{"qx_services::collection::service::connection::56", "qx_services::collection::service::connection:server/libraries/qx-services/src/collection/service/connection.cpp[56]"};
// clang-format on

} // namespace qx::projects::codes
