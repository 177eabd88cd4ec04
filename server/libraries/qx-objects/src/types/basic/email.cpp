#include "qx/objects/types/basic/email.hpp"

#include <climits>
#include <memory>

#include <re2/re2.h>
#include <unicode/ucasemap.h>

namespace qx::objects {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Shared by all threads: the mapping functions only read it.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status))
      m.reset();
    return m;
  }();
  return map.get();
}

} // namespace

std::string unicode_lower(std::string_view text) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.size() > INT32_MAX / 2)
    return ascii_lower(text); // not reached in practice; never worse than ASCII folding
  const auto in_len = static_cast<int32_t>(text.size());
  std::string out(text.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(), in_len, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) { // some letters grow: İ becomes i and a combining dot
    out.resize(static_cast<std::size_t>(len));
    status = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(map, out.data(), len, text.data(), in_len, &status);
  }
  if (U_FAILURE(status))
    return ascii_lower(text);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool contains_email(std::string_view lowered) {
  static const RE2 pattern(R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})");
  return RE2::PartialMatch(lowered, pattern);
}

Result<std::string> check_email(std::string text) {
  std::string lowered = unicode_lower(text);
  if (contains_email(lowered))
    return lowered;
  return fail(ParserError::could_not_parse(std::move(lowered), "Invalid email address"));
}

} // namespace qx::objects
