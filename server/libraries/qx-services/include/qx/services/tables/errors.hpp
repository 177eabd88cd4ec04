#pragma once
// Failures of reading a table's stored data with the data-frame engine. The text is the engine's.

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::services {

struct StorageServiceError {
  static constexpr std::string_view type_name = "StorageServiceError";
  enum class Variant : std::uint16_t {
    CouldNotCreateStorageConfig = 5000,
    CouldNoCreateLazyFrameToGetSchema = 5001,
    CouldNotGetSchema = 5002,
  };

  Variant variant;
  std::string text;

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

struct SchemaError {
  static constexpr std::string_view type_name = "SchemaError";
  enum class Variant : std::uint16_t { CouldNotGetSchema = 5000 };

  Variant variant;
  std::string text;

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

} // namespace qx::services
