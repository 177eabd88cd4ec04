#pragma once
// The logical storage prefix of an entity (the BasePath typed string) and its text in the API
// document.

#include <string_view>

#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

inline constexpr std::string_view base_path_description =
    "Logical storage prefix for an entity's artifacts. The physical backend\n"
    "(s3/az/gcs/local) is selected by mounts matching this prefix. Mandatory on\n"
    "collections (default `/`), an optional override on function versions, and\n"
    "stamped (frozen) on physical table data versions and bundles at creation.";

} // namespace qx::objects
