#pragma once
// A function bundle upload: the request body as received, and the answer naming the stored bundle.

#include <string>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"

namespace qx::objects::dxo {

// The uploaded archive, the whole request body as the HTTP layer buffered it. It is never read as
// JSON: the bytes are stored as they are.
struct FunctionUpload {
  std::string bytes;
};

struct Bundle {
  BundleId id;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};
QX_RECORD(Bundle, (id))

} // namespace qx::objects::dxo
