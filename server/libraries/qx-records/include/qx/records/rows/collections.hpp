#pragma once
// Catalog rows of collections and groups: `collections_resolved` (deleted ones included),
// `collections_active`, the views with names; groups; connections.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

#define QX_COLLECTION_DB_MEMBERS                                                                                       \
  id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id, group_id, base_path,      \
      effective_base_path, collection_type, connection_id

#define QX_COLLECTION_DB_FIELDS                                                                                        \
  CollectionId id;                                                                                                     \
  ProjectId project_id;                                                                                                \
  CollectionName name;                                                                                                 \
  Description description;                                                                                             \
  AtTime created_on;                                                                                                   \
  UserId created_by_id;                                                                                                \
  AtTime modified_on;                                                                                                  \
  UserId modified_by_id;                                                                                               \
  GroupId group_id;                                                                                                    \
  std::optional<BasePath> base_path;                                                                                   \
  BasePath effective_base_path;                                                                                        \
  CollectionType collection_type;                                                                                      \
  std::optional<ConnectionId> connection_id;

// A collection of `collections_resolved`, deleted or not, with the base path in force for it.
struct CollectionDB {
  QX_COLLECTION_DB_FIELDS
  CollectionWhenDeleted deleted;
};
QX_RECORD(CollectionDB, (QX_COLLECTION_DB_MEMBERS, deleted))

// A collection of `collections_active`.
struct ActiveCollectionDB {
  QX_COLLECTION_DB_FIELDS
};
QX_RECORD(ActiveCollectionDB, (QX_COLLECTION_DB_MEMBERS))

// A collection of `collections__with_names`.
struct ActiveCollectionDBWithNames {
  QX_COLLECTION_DB_FIELDS
  ProjectName project;
  UserName created_by;
  UserName modified_by;
  GroupName group;
};
QX_RECORD(ActiveCollectionDBWithNames, (QX_COLLECTION_DB_MEMBERS, project, created_by, modified_by, group))

// A new row of `collections`; the project column takes the connection's project scope.
struct CollectionCreateDB {
  CollectionId id;
  CollectionName name;
  Description description;
  AtTime created_on;
  UserId created_by_id;
  AtTime modified_on;
  UserId modified_by_id;
  std::optional<CollectionName> name_when_deleted;
  GroupId group_id;
  std::optional<BasePath> base_path;
  CollectionType collection_type;
  std::optional<ConnectionId> connection_id;
};
QX_RECORD(CollectionCreateDB, (id, name, description, created_on, created_by_id, modified_on, modified_by_id,
                               name_when_deleted, group_id, base_path, collection_type, connection_id))

#undef QX_COLLECTION_DB_FIELDS
#undef QX_COLLECTION_DB_MEMBERS

#define QX_GROUP_DB_MEMBERS id, name, description, created_on, created_by_id, modified_on, modified_by_id, system

#define QX_GROUP_DB_FIELDS                                                                                             \
  GroupId id;                                                                                                          \
  GroupName name;                                                                                                      \
  Description description;                                                                                             \
  AtTime created_on;                                                                                                   \
  UserId created_by_id;                                                                                                \
  AtTime modified_on;                                                                                                  \
  UserId modified_by_id;                                                                                               \
  System system;

// A group of `groups`.
struct GroupDB {
  QX_GROUP_DB_FIELDS
};
QX_RECORD(GroupDB, (QX_GROUP_DB_MEMBERS))

// A group of `groups__with_names`.
struct GroupDBWithNames {
  QX_GROUP_DB_FIELDS
  UserName created_by;
  UserName modified_by;
};
QX_RECORD(GroupDBWithNames, (QX_GROUP_DB_MEMBERS, created_by, modified_by))

#undef QX_GROUP_DB_FIELDS
#undef QX_GROUP_DB_MEMBERS

// The connection of a Source or Destination collection, from `connections`.
struct ConnectionDB {
  ConnectionId id;
  ConnectionKind kind;
  AtTime created_on;
  UserId created_by_id;
  AtTime modified_on;
  UserId modified_by_id;
};
QX_RECORD(ConnectionDB, (id, kind, created_on, created_by_id, modified_on, modified_by_id))

} // namespace qx::records
