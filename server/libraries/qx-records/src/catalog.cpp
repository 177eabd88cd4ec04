/*
 * Formats a key-value pair as debug text, with the key quoted and escaped and the value shown only
 * as present or absent.
 */
#include "qx/records/catalog.hpp"

#include <fmt/format.h>

namespace qx::records {

std::string KeyValue::debug() const {
  return fmt::format("KeyValue {{ key: {:?}, value: {} }}", key, value ? "<redacted>" : "None");
}

} // namespace qx::records
