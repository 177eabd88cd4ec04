#pragma once
// Catalog rows of dependencies and permissions, and the builders of these and of the collection read
// record.

#include <string>

#include "qx/objects/builder.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/permission_type.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/versions.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct DependencyDB {
  DependencyVersionId id;
  CollectionId collection_id;
  DependencyId dependency_id;
  FunctionId function_id;
  CollectionId table_collection_id;
  FunctionId table_function_id;
  TableId table_id;
  TableVersions table_versions;
  DependencyPos dep_pos;
  DependencyStatus status;
  AtTime defined_on;
  UserId defined_by_id;
  System system;
};
QX_RECORD(DependencyDB, (id, collection_id, dependency_id, function_id, table_collection_id, table_function_id,
                         table_id, table_versions, dep_pos, status, defined_on, defined_by_id, system))

struct PermissionDB {
  PermissionId id;
  RoleId role_id;
  PermissionType permission_type;
  PermissionEntityType entity_type;
  EntityId entity_id;
  UserId granted_by_id;
  AtTime granted_on;
  Fixed fixed;
};
QX_RECORD(PermissionDB, (id, role_id, permission_type, entity_type, entity_id, granted_by_id, granted_on, fixed))

using CollectionReadBuilder = Builder<CollectionRead>;

// New identifiers for the row and for the dependency when the caller gives none.
struct DependencyDBBuilder : Builder<DependencyDB> {
  DependencyDBBuilder();
};

// A new identifier, and not fixed, unless the caller says otherwise.
struct PermissionDBBuilder : Builder<PermissionDB> {
  PermissionDBBuilder();
};

// The value of a text field that a collection request leaves out.
inline std::string default_text() { return "default"; }

} // namespace qx::records

namespace qx::objects {
extern template class Builder<records::CollectionRead>;
extern template class Builder<records::DependencyDB>;
extern template class Builder<records::PermissionDB>;
} // namespace qx::objects
