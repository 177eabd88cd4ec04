#pragma once
// The codes and domains of the errors the API's path spaces and its resources route raise without an
// enumeration of their own, each written whole so that a code read in an answer leads here by grep.
// Clients see them: a value never changes (error_codes_test pins every one). A domain's file and
// number are part of its text, kept from the place that first raised it; they name no source of today.

#include "qx/error.hpp"

namespace qx::apiserver::codes {

// clang-format off
// The not-found answers of the public and internal APIs and of the resources route.
inline constexpr InlineCode api_endpoint_not_found{"qx_apiserver::apiserver::v1::80", "qx_apiserver::apiserver::v1:server/libraries/qx-apiserver/src/apiserver/v1/mod.cpp[80]"};
inline constexpr InlineCode internal_api_endpoint_not_found{"qx_apiserver::apiserver::internal::7", "qx_apiserver::apiserver::internal:server/libraries/qx-apiserver/src/apiserver/internal/mod.cpp[7]"};
inline constexpr InlineCode resource_not_found{"qx_apiserver::router::resources::routes::68", "qx_apiserver::router::resources::routes:server/libraries/qx-apiserver/src/router/resources/routes.cpp[68]"};
// clang-format on

} // namespace qx::apiserver::codes
