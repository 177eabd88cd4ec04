#pragma once
// SPath: an absolute, "/"-separated storage path, the one name space of every stored artifact.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qx/storage/error.hpp"

namespace qx::storage {

// 1 to 100 characters, each an ASCII letter, a digit, "_", "." or "-"; never "." or "..".
bool is_valid_path_element(std::string_view element);

class SPath {
public:
  // The root, "/".
  SPath() = default;

  static StorageResult<SPath> parse(std::string_view text);

  // The path with one more element; `InvalidPathElement` when the element breaks the element rule.
  StorageResult<SPath> child(std::string_view element) const;
  // The path without its last element; `InvalidPath` on the root.
  StorageResult<SPath> parent() const;
  // The last element e becomes e + "-" + postfix; `InvalidPath` on the root.
  StorageResult<SPath> with_postfix(std::string_view postfix) const;

  bool is_root() const { return joined_.empty(); }
  // The elements joined by "/", without the leading slash; "" for the root.
  const std::string& joined() const { return joined_; }
  // "/" followed by the joined elements.
  std::string to_string() const { return "/" + joined_; }

  friend auto operator<=>(const SPath&, const SPath&) = default;

private:
  explicit SPath(std::string joined) : joined_(std::move(joined)) {}
  std::string joined_;
};

} // namespace qx::storage

template <> struct fmt::formatter<qx::storage::SPath> : fmt::formatter<std::string_view> {
  auto format(const qx::storage::SPath& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};
