#pragma once
// The server's one percent-decoder for the parts of a URL (RFC 3986): "%" and two hex digits stand for
// the byte they give. Any other "%" is a bad escape: it is kept as written and reported, so that a
// reader that must refuse it (a path parameter) refuses it, and one that takes text as sent (a form's
// value) keeps it.

#include <string>
#include <string_view>

namespace qx::objects {

struct PercentDecoded {
  std::string text;
  // Some "%" of the input began no escape; it stands in the text as written.
  bool bad_escape = false;
};

// With `plus_is_blank`, the form encoding's reading (application/x-www-form-urlencoded): a "+" is a
// blank, where "%2B" stays a plus.
PercentDecoded percent_decode(std::string_view text, bool plus_is_blank = false);

} // namespace qx::objects
