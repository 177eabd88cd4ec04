#pragma once
// Catalog rows of table versions: `tables` (and `tables_current`) and the view with names.

#include <optional>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/rows/null_reads.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

#define QX_TABLE_DB_MEMBERS                                                                                            \
  id, collection_id, table_id, name, function_id, function_version_id, function_param_pos, private_, partitioned,      \
      defined_on, defined_by_id, status, table_type

// One table version.
struct TableDB {
  TableVersionId id;
  CollectionId collection_id;
  TableId table_id;
  TableName name;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  std::optional<TableFunctionParamPos> function_param_pos;
  Private private_;
  Partitioned partitioned;
  AtTime defined_on;
  UserId defined_by_id;
  TableStatus status;
  TableType table_type;
};
QX_RECORD(TableDB, (QX_TABLE_DB_MEMBERS))
QX_ROW_NULL_AS_FALSE(TableDB, "partitioned")

// A table version of `tables__with_names`; `system` marks the tables a function keeps for itself.
struct TableDBWithNames {
  TableVersionId id;
  CollectionId collection_id;
  TableId table_id;
  TableName name;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  std::optional<TableFunctionParamPos> function_param_pos;
  Private private_;
  Partitioned partitioned;
  AtTime defined_on;
  UserId defined_by_id;
  TableStatus status;
  TableType table_type;
  System system;
  UserName defined_by;
  CollectionName collection;
  FunctionName function;
};
QX_RECORD(TableDBWithNames, (QX_TABLE_DB_MEMBERS, system, defined_by, collection, function))
QX_ROW_NULL_AS_FALSE(TableDBWithNames, "partitioned", "system")

#undef QX_TABLE_DB_MEMBERS

} // namespace qx::records
