#pragma once
// Catalog rows of dependencies and triggers with the names of the collections involved, and of
// triggers themselves (`DependencyDB` lives with the access rows).

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/versions.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// A dependency version of `dependencies__with_names`: the collections of the depending function and
// of the table it reads.
struct DependencyDBWithNames {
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
  CollectionName collection;
  CollectionName table_collection;
};
QX_RECORD(DependencyDBWithNames,
          (id, collection_id, dependency_id, function_id, table_collection_id, table_function_id, table_id,
           table_versions, dep_pos, status, defined_on, defined_by_id, system, collection, table_collection))

#define QX_TRIGGER_DB_MEMBERS                                                                                          \
  id, collection_id, trigger_id, function_id, trigger_by_collection_id, trigger_by_function_id, trigger_by_table_id,   \
      status, defined_on, defined_by_id, system

#define QX_TRIGGER_DB_FIELDS                                                                                           \
  TriggerVersionId id;                                                                                                 \
  CollectionId collection_id;                                                                                          \
  TriggerId trigger_id;                                                                                                \
  FunctionId function_id;                                                                                              \
  CollectionId trigger_by_collection_id;                                                                               \
  FunctionId trigger_by_function_id;                                                                                   \
  TableId trigger_by_table_id;                                                                                         \
  TriggerStatus status;                                                                                                \
  AtTime defined_on;                                                                                                   \
  UserId defined_by_id;                                                                                                \
  System system;

// One trigger version: the table whose new data starts the function.
struct TriggerDB {
  QX_TRIGGER_DB_FIELDS
};
QX_RECORD(TriggerDB, (QX_TRIGGER_DB_MEMBERS))

// A trigger version of `triggers__with_names`.
struct TriggerDBWithNames {
  QX_TRIGGER_DB_FIELDS
  CollectionName collection;
  CollectionName trigger_by_collection;
};
QX_RECORD(TriggerDBWithNames, (QX_TRIGGER_DB_MEMBERS, collection, trigger_by_collection))

#undef QX_TRIGGER_DB_FIELDS
#undef QX_TRIGGER_DB_MEMBERS

} // namespace qx::records
