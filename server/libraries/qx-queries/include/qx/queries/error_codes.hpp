#pragma once
// The codes and domains of the errors qx-queries raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::queries::codes {

// clang-format off
// The latest-pointer statements.
inline constexpr InlineCode latest_pointer_without_direction{"qx_queries::latest_pointer::49", "qx_queries::latest_pointer:server/libraries/qx-queries/src/latest_pointer.cpp[49]"};
// clang-format on

} // namespace qx::queries::codes
