#pragma once
// The answer of downloads: bytes with their content type and optional header values. Header
// values are built only through the checked constructors below, so that a file name or an entity
// tag can never break out of its header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/error.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct FileHeaderError {
  static constexpr std::string_view type_name = "FileHeaderError";
  enum class Kind : std::uint16_t { UnsafeFileName = 5000, UnsafeEntityTag = 5001 };

  Kind kind;
  std::string text;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
};

struct FileResponse {
  static constexpr std::string_view octet_stream = "application/octet-stream";
  static constexpr std::string_view csv = "text/csv";
  static constexpr std::string_view pem = "application/x-pem-file";
  static constexpr std::string_view parquet = "application/vnd.apache.parquet";

  std::string_view content_type = octet_stream;
  // attachment; filename="<name>"
  std::optional<std::string> disposition;
  // "<opaque>"
  std::optional<std::string> entity_tag;
  std::optional<std::string> cache_control;
  std::string body;
};

// "attachment; filename=\"<name>\"": the name must be printable ASCII without quotes, backslashes,
// slashes or semicolons.
Result<std::string> attachment_disposition(std::string_view file_name);
// "\"<opaque>\"": the value must be ASCII without quotes, backslashes or control characters.
Result<std::string> quoted_entity_tag(std::string_view opaque);

} // namespace qx::records
