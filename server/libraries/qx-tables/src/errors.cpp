/*
 * Builds the texts of the table services' errors. Each message() formats anew from the values the
 * error holds; where there is a variant, it chooses the sentence and text fills its gap.
 */
#include "qx/tables/errors.hpp"

#include <fmt/format.h>

namespace qx::tables {

std::string StorageServiceError::message() const {
  switch (variant) {
  case Variant::CouldNotCreateStorageConfig: return fmt::format("Could not create storage configs: {}", text);
  case Variant::CouldNoCreateLazyFrameToGetSchema:
    return fmt::format("Could not create lazy frame to get schema: {}", text);
  case Variant::CouldNotGetSchema: return fmt::format("Could not get schema: {}", text);
  }
  // The cases return, so this is reached only with a variant that has none: the bare text then
  // stands in for the message.
  return text;
}

// Reads the same as CouldNotGetSchema above, so the wording alone does not tell the two apart.
std::string SchemaError::message() const { return fmt::format("Could not get schema: {}", text); }

} // namespace qx::tables

namespace qx::tables {

std::string SampleError::message() const {
  switch (variant) {
  case Variant::SqlError: return fmt::format("SQL Error: {}", text);
  // Here text is put in as the sampled table's name, not as a cause.
  case Variant::ForbiddenSqlTableReference:
    return fmt::format("The sample query may only read the sampled table '{}'; referencing other tables or "
                       "file-reading functions (read_csv/read_parquet/read_ipc/read_json) is not allowed",
                       text);
  case Variant::LazyFrameError: return fmt::format("Could not create lazy frame to get sample: {}", text);
  case Variant::ParquetFile: return fmt::format("Could not create Parquet file to get sample, error: {}", text);
  case Variant::CsvFile: return fmt::format("Could not create CSV file to get sample, error: {}", text);
  case Variant::JsonFile: return fmt::format("Could not create JSON file to get sample, error: {}", text);
  }
  return text;
}

} // namespace qx::tables

namespace qx::tables {

std::string DeleteTableError::message() const {
  return fmt::format("Table '{}' exists in collection '{}' but it is not in frozen state: {}", table, collection,
                     status);
}

} // namespace qx::tables
