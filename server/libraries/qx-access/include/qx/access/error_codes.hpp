#pragma once
// The codes and domains of the errors qx-access raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::access::codes {

// clang-format off
// The session times.
inline constexpr InlineCode access_token_lifetime_out_of_range{"qx_services::auth::session_steps::64", "qx_services::auth::session_steps:server/libraries/qx-services/src/auth/session_steps.cpp[64]"};
inline constexpr InlineCode session_expiry_out_of_range{"qx_services::auth::session_steps::67", "qx_services::auth::session_steps:server/libraries/qx-services/src/auth/session_steps.cpp[67]"};
// clang-format on

} // namespace qx::access::codes
