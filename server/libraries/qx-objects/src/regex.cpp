/*
 * Wraps a compiled RE2 pattern that cannot be invalid once constructed, since a bad pattern ends
 * the process.
 */
#include "qx/objects/regex.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <re2/re2.h>

namespace qx::objects {

Regex::Regex(std::string_view pattern) : re_(std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet)) {
  if (!re_->ok()) {
    std::fprintf(stderr, "invalid pattern '%.*s': %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 re_->error().c_str());
    std::abort();
  }
}

Regex::~Regex() = default;

// Finds a match anywhere in the text; a pattern for the whole text needs its own anchors.
bool Regex::search(std::string_view text) const { return re2::RE2::PartialMatch(text, *re_); }

} // namespace qx::objects
