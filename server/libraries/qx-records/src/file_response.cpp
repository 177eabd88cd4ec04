/*
 * Builds quoted values for HTTP response headers, refusing text that would need escaping inside
 * the quotes instead of rewriting it.
 */
#include "qx/records/file_response.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qx::records {

std::string FileHeaderError::message() const {
  return kind == Kind::UnsafeFileName
             ? fmt::format("File name is not safe for a Content-Disposition header: {:?}", text)
             : fmt::format("Entity tag must be ASCII without quotes, backslashes or control characters: {:?}", text);
}

Result<std::string> attachment_disposition(std::string_view file_name) {
  // The empty check is separate because all_of is true for an empty range. Spaces pass, so "my
  // report.csv" is accepted, while "a;b.csv" and names with non-ASCII bytes are refused.
  bool safe = !file_name.empty() && std::all_of(file_name.begin(), file_name.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/' && c != ';';
  });
  if (!safe)
    return fail(FileHeaderError{FileHeaderError::Kind::UnsafeFileName, std::string(file_name)});
  return fmt::format("attachment; filename=\"{}\"", file_name);
}

Result<std::string> quoted_entity_tag(std::string_view opaque) {
  // Unlike a file name, a tag may not hold a space, but it may be empty, which gives just the two
  // quotes.
  bool safe =
      std::all_of(opaque.begin(), opaque.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!safe)
    return fail(FileHeaderError{FileHeaderError::Kind::UnsafeEntityTag, std::string(opaque)});
  return fmt::format("\"{}\"", opaque);
}

} // namespace qx::records
