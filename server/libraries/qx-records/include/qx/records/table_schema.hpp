#pragma once
// A table addressed at a point in time, and the answer that describes the columns of its data.

#include <vector>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/params.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// A table of a collection as it was at a time; with `uncommitted` the data of runs not committed
// yet counts too.
struct TableAtIdName {
  CollectionIdName collection;
  TableIdName table;
  AtTime at;
  bool uncommitted = false;

  // From the path of a table route and its "at" and "uncommitted" query parameters.
  static TableAtIdName of(const TableParam& path, const AtTimeParam& at, bool uncommitted) {
    return {path.collection, path.table, at.at, uncommitted};
  }
};
QX_RECORD(TableAtIdName, (collection, table, at, uncommitted))

// The columns of a table's stored data, in the data's column order.
struct TableSchema {
  std::vector<SchemaField> fields;

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};
QX_RECORD(TableSchema, (fields))

} // namespace qx::records
