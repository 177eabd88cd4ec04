#pragma once
// The codes and domains of the errors the HTTP server raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::http::codes {

// clang-format off

// Route tables that cannot be built.
inline constexpr InlineCode route_table_defect{"qx_apiserver::router::251", "qx_apiserver::router:server/libraries/qx-apiserver/src/router.cpp[251]"};
inline constexpr InlineCode catch_all_not_at_end{"qx_apiserver::router::261", "qx_apiserver::router:server/libraries/qx-apiserver/src/router.cpp[261]"};
inline constexpr InlineCode parameter_names_differ{"qx_apiserver::router::273", "qx_apiserver::router:server/libraries/qx-apiserver/src/router.cpp[273]"};

// The listeners.
inline constexpr InlineCode listener_address_unknown{"qx_apiserver::apiserver::server::151", "qx_apiserver::apiserver::server:server/libraries/qx-apiserver/src/apiserver/server/mod.cpp[151]"};
// clang-format on

} // namespace qx::http::codes
