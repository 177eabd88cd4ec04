/*
 * Words the table services' errors, putting the failed step before the underlying text.
 */
#include "qx/services/tables/errors.hpp"

#include <fmt/format.h>

namespace qx::services {

std::string StorageServiceError::message() const {
  switch (variant) {
  case Variant::CouldNotCreateStorageConfig: return fmt::format("Could not create storage configs: {}", text);
  case Variant::CouldNoCreateLazyFrameToGetSchema:
    return fmt::format("Could not create lazy frame to get schema: {}", text);
  case Variant::CouldNotGetSchema: return fmt::format("Could not get schema: {}", text);
  }
  // Reached just for a value outside the listed variants; the text then stands without a prefix.
  return text;
}

std::string SchemaError::message() const { return fmt::format("Could not get schema: {}", text); }

} // namespace qx::services
