#pragma once
// Catalog rows of functions: versions from `functions` and `functions_current`, with names from the
// views, patches from `function_patches`, and versions with the base path of their bundle.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/snippet.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/rows/null_reads.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The columns every function version row starts with, in this order.
#define QX_FUNCTION_DB_MEMBERS                                                                                         \
  id, collection_id, name, description, decorator, connector, connection, runtime_values, function_id, base_path,      \
      stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, status, enabled

#define QX_FUNCTION_DB_FIELDS                                                                                          \
  FunctionVersionId id;                                                                                                \
  CollectionId collection_id;                                                                                          \
  FunctionName name;                                                                                                   \
  Description description;                                                                                             \
  Decorator decorator;                                                                                                 \
  std::optional<Connector> connector;                                                                                  \
  std::optional<ConnectionKind> connection;                                                                            \
  FunctionRuntimeValues runtime_values;                                                                                \
  FunctionId function_id;                                                                                              \
  std::optional<BasePath> base_path;                                                                                   \
  StageId stage_id;                                                                                                    \
  BasePath stage_base_path;                                                                                            \
  StorageVersion storage_version;                                                                                      \
  BundleId bundle_id;                                                                                                  \
  Snippet snippet;                                                                                                     \
  AtTime defined_on;                                                                                                   \
  UserId defined_by_id;                                                                                                \
  FunctionStatus status;                                                                                               \
  Enabled enabled;

// One function version.
struct FunctionDB {
  QX_FUNCTION_DB_FIELDS
};
QX_RECORD(FunctionDB, (QX_FUNCTION_DB_MEMBERS))
QX_ROW_NULL_AS_FALSE(FunctionDB, "enabled")

// A function version of `functions__with_names`.
struct FunctionDBWithNames {
  QX_FUNCTION_DB_FIELDS
  CollectionName collection;
  GroupId group_id;
  UserName defined_by;
};
QX_RECORD(FunctionDBWithNames, (QX_FUNCTION_DB_MEMBERS, collection, group_id, defined_by))
QX_ROW_NULL_AS_FALSE(FunctionDBWithNames, "enabled")

// One entry of a function's history, head versions and patches together; `patch_of` is the head
// version a patch applies to.
struct FunctionVersionDBWithNames {
  QX_FUNCTION_DB_FIELDS
  CollectionName collection;
  UserName defined_by;
  std::optional<FunctionVersionId> patch_of;
};
QX_RECORD(FunctionVersionDBWithNames, (QX_FUNCTION_DB_MEMBERS, collection, defined_by, patch_of))
QX_ROW_NULL_AS_FALSE(FunctionVersionDBWithNames, "enabled")

// A function version with the base path of its bundle.
struct FunctionDBWithBundlePath {
  QX_FUNCTION_DB_FIELDS
  BasePath bundle_base_path;
};
QX_RECORD(FunctionDBWithBundlePath, (QX_FUNCTION_DB_MEMBERS, bundle_base_path))
QX_ROW_NULL_AS_FALSE(FunctionDBWithBundlePath, "enabled")

#undef QX_FUNCTION_DB_FIELDS
#undef QX_FUNCTION_DB_MEMBERS

// An uploaded code bundle, from `bundles`.
struct BundleDB {
  BundleId id;
  CollectionId collection_id;
  BundleHash hash;
  BasePath base_path;
  BundleStatus status;
  AtTime created_on;
  UserId created_by_id;
};
QX_RECORD(BundleDB, (id, collection_id, hash, base_path, status, created_on, created_by_id))

// A patch of a function version.
struct FunctionPatchDB {
  FunctionVersionId id;
  FunctionVersionId parent_function_version_id;
  FunctionId function_id;
  CollectionId collection_id;
  Snippet snippet;
  BundleId bundle_id;
  FunctionRuntimeValues runtime_values;
  Description description;
  AtTime defined_on;
  UserId defined_by_id;
  FunctionStatus status;
};
QX_RECORD(FunctionPatchDB, (id, parent_function_version_id, function_id, collection_id, snippet, bundle_id,
                            runtime_values, description, defined_on, defined_by_id, status))

} // namespace qx::records
