#pragma once
// A function addressed at a point in time: the path of a function route with its "at" query value.

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/params.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct FunctionAtIdName {
  CollectionIdName collection;
  FunctionIdName function;
  AtTime at;

  static FunctionAtIdName of(const FunctionParam& path, const AtTimeParam& at) {
    return {path.collection, path.function, at.at};
  }
};
QX_RECORD(FunctionAtIdName, (collection, function, at))

} // namespace qx::records
