#pragma once
// Permission names and the entity kinds they target. They look like enumerations in the API but are
// open texts: extensions register their own, and which pairs are valid is decided where a grant is
// created, so any text is accepted here and stored unchanged.

#include <string_view>

#include "qx/objects/types/basic/string.hpp"

namespace qx::objects {

using PermissionType = TypedString<"PermissionType">;
using PermissionEntityType = TypedString<"PermissionEntityType">;

inline constexpr std::string_view permission_type_description =
    "A permission name, stored in `permissions.permission_type`. The stored value\n"
    "is the exact user-facing symbol — no internal/external translation layer.\n"
    "\n"
    "An open string (not a closed enum): the six built-in OS permissions are\n"
    "listed below, but extensions register their own (e.g. `manage_ai`) in the\n"
    "authorization registry. The set of *valid* `(entity_type, permission)` pairs\n"
    "is whatever the registry has registered — validated at the grant-create\n"
    "boundary, not by this type.";

inline constexpr std::string_view permission_entity_type_description =
    "The entity type a permission targets — the `entity_type` half of the\n"
    "`(entity_type, entity_id)` pair.\n"
    "\n"
    "An open string (not a closed enum): the built-in OS entity types are\n"
    "`system` and `project`, but extensions register their own (e.g. `ai`) in the\n"
    "authorization registry. The set of *valid* values is whatever the registry\n"
    "has registered — validated at the grant-create boundary, not by this type.";

} // namespace qx::objects
