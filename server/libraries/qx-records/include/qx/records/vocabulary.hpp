#pragma once
// Records are written in the value types of qx-objects and declared with its codec, so the records'
// namespace sees both by their plain names.

#include "qx/objects/dxo/codec.hpp"

namespace qx::records {
using namespace qx::objects;
using namespace qx::objects::dxo;
} // namespace qx::records
