#pragma once
// The codes and domains of the errors the server program raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::server::codes {

// clang-format off
// The internal endpoint the workers call back.
inline constexpr InlineCode internal_endpoint_without_address{"qx_server::routers::62", "qx_server::routers:server/binaries/qx-server/src/routers.cpp[62]"};
inline constexpr InlineCode internal_endpoint_invalid_authority{"qx_server::routers::83", "qx_server::routers:server/binaries/qx-server/src/routers.cpp[83]"};
// clang-format on

} // namespace qx::server::codes
