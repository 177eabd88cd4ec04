#pragma once
// Failures of reading a table's stored data with the data-frame engine. The text is the engine's.

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::tables {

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

} // namespace qx::tables

namespace qx::tables {

// Failures of taking a sample of a table's data. SQL the engine refuses, and SQL that reaches beyond
// the sampled table, are the caller's; the others are the server's.
struct SampleError {
  static constexpr std::string_view type_name = "SampleError";
  enum class Variant : std::uint16_t {
    SqlError = 0,
    ForbiddenSqlTableReference = 1,
    LazyFrameError = 5000,
    ParquetFile = 5002,
    CsvFile = 5003,
    JsonFile = 5004,
  };

  Variant variant;
  std::string text; // the engine's message; the sampled table's name for ForbiddenSqlTableReference

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

} // namespace qx::tables

namespace qx::tables {

// Only a frozen table may be deleted.
struct DeleteTableError {
  static constexpr std::string_view type_name = "DeleteTableError";
  enum class Variant : std::uint16_t { TableNotFrozen = 0 };

  Variant variant;
  std::string table;
  std::string collection;
  std::string status; // the table's status code

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

} // namespace qx::tables
