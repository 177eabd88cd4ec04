#include "qx/records/catalog.hpp"

#include <fmt/format.h>

namespace qx::objects::dxo {

std::string KeyValue::debug() const {
  return fmt::format("KeyValue {{ key: {:?}, value: {} }}", key, value ? "<redacted>" : "None");
}

} // namespace qx::objects::dxo
