#pragma once
// The codes and domains of the errors qx-functions raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::functions::codes {

// clang-format off
// Function registration.
inline constexpr InlineCode multiple_workers{"qx_services::function::layers::register::776", R"(qx_services::function::layers::register:server\libraries\qx-services\src\function\layers\register[776])"};
// clang-format on

} // namespace qx::functions::codes
