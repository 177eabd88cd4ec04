#pragma once
// Reading mount URIs, shared by validation and mount creation.

#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

#include "qx/storage/error.hpp"

namespace qx::storage::detail {

struct StorePrefix {
  // Decoded.
  std::vector<std::string> elements;
  // As written in the URI, joined by "/".
  std::string encoded;
};

// The elements of the URI's path: leading and trailing "/" removed, split at "/". An empty, "." or
// ".." element, or one that decodes to a "/" or NUL, is refused with the reason, so that a prefix
// always names the folder or key it spells.
std::expected<StorePrefix, std::string> store_prefix_of(boost::urls::url_view url);

} // namespace qx::storage::detail
