/*
 * Maps the case of UTF-8 text through ICU and trims Unicode white space from both ends. Both case
 * functions go through `map_case`, which uses one case map opened on first use and falls back to
 * ASCII letters if ICU fails. Trimming decodes one sequence at a time and stops at the first that
 * is malformed or not a space.
 */
#include "qx/objects/text_case.hpp"

#include <climits>
#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>

namespace qx::objects {

namespace {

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

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// `from` and `to` bound the letters of the ASCII fallback only; ICU does not see them.
std::string map_case(std::string_view text, CaseFn fn, char from, char to) {
  const UCaseMap* map = root_case_map();
  // ICU counts in int32_t, so the cap leaves room for a result longer than the input.
  if (map != nullptr && text.size() <= INT32_MAX / 4) {
    const auto in_len = static_cast<int32_t>(text.size());
    std::string out(text.size() + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(), in_len, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) { // some letters grow: İ lowers to i and a combining dot
      // On overflow ICU returns the length it needs, so the second call fits exactly.
      out.resize(static_cast<std::size_t>(len));
      status = U_ZERO_ERROR;
      len = fn(map, out.data(), len, text.data(), in_len, &status);
    }
    if (U_SUCCESS(status)) {
      out.resize(static_cast<std::size_t>(len));
      return out;
    }
  }
  // Not reached in practice; never worse than ASCII case mapping.
  std::string out(text);
  for (char& c : out)
    if (c >= from && c <= to)
      c = static_cast<char>(c ^ 0x20);
  return out;
}

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `len` bytes at `p`; 0xFFFFFFFF otherwise.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1)
    return p[0] < 0x80 ? p[0] : 0xFFFFFFFF;
  // Drops the length bits of the lead byte: for C2 A0 it keeps 0x02, and the loop gives (0x02 <<
  // 6) | 0x20 = 0xA0.
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0xFFFFFFFF;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

// Gives 0 for a byte that cannot start a sequence, such as a continuation byte.
std::size_t sequence_len(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
}

} // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower, 'A', 'Z'); }

std::string unicode_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper, 'a', 'z'); }

std::string_view trim_unicode_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = sequence_len(bytes[begin]);
    if (len == 0 || begin + len > text.size() || !is_unicode_space(decode(bytes + begin, len)))
      break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to reach a lead byte, whose own length must
    // then match the bytes covered.
    while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80)
      --start;
    if (sequence_len(bytes[start]) != end - start || !is_unicode_space(decode(bytes + start, end - start)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

} // namespace qx::objects
