#pragma once
// The codes and domains of the errors qx-common raises without an enumeration of their own, each
// written whole so that a code read in an answer leads here by grep. Clients see them: a value
// never changes (error_codes_test pins every one). A domain's file and number are part of its text,
// kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::common::codes {

// clang-format off
// The server runner.
inline constexpr InlineCode server_runner_failed{"qx_common::server_runner::327", "qx_common::server_runner:server/libraries/qx-common/src/server_runner.cpp[327]"};

// clang-format on

} // namespace qx::common::codes
