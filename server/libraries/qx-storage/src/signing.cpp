/*
 * Computes the Authorization values for AWS Signature Version 4 and Azure Shared Key. Both schemes
 * reduce a SignedRequest to one exact text, with names lowered, blanks trimmed and entries sorted,
 * and authenticate it with HMAC-SHA256. For AWS the canonical request is hashed into a second text
 * and signed with a key derived in steps; for Azure the text is signed directly with the account
 * key. The store rebuilds the same text from what it receives, so a request must be complete
 * before it is signed, and a single differing byte makes the signature fail.
 */
#include "signing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "qx/objects/base64.hpp"
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace qx::storage::detail {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values are signed with surrounding blanks removed and inner runs of blanks as one.
std::string trimmed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered, and written once another character follows. Leading blanks are
      // dropped because out is still empty, trailing ones because nothing follows: "  a   b "
      // gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank)
      out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Uses gmtime_r, which fills the caller's struct, so threads can sign at the same time.
std::tm utc(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// Host comes from its own field, so request.headers should not repeat it. Sorting happens after
// lowering, as the order must be that of the lowercase names.
std::vector<std::pair<std::string, std::string>> sorted_headers(const SignedRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("host", std::string(request.host));
  for (const auto& [name, value] : request.headers)
    headers.emplace_back(lower(name), trimmed(value));
  std::ranges::sort(headers);
  return headers;
}

} // namespace

// Two lowercase digits a byte, high half first: 0xAF gives "af". Signature Version 4 requires
// lowercase here.
std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex(digest);
}

// Returns the 32 raw bytes, not hex, so that the result can serve as the next key. They may
// include zero bytes, so the length must be kept.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &length);
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Works on bytes, not characters: "a b/c" gives "a%20b/c" with keep_slash and "a%20b%2Fc"
    // without, and a two-byte UTF-8 letter gives two escapes. The hex digits must be uppercase for
    // the signature to match.
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/'))
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point at) {
  std::tm tm = utc(at);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string http_date(std::chrono::system_clock::time_point at) {
  // Fixed English names, because HTTP dates must not follow the locale. tm_wday is 0 on Sunday,
  // which sets the order.
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc(at);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Returns the canonical text and also fills signed_headers, which the Authorization value must
// repeat exactly.
std::string sigv4_canonical_request(const SignedRequest& request, std::string& signed_headers) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query)
    query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorted after encoding, since the order is defined on the encoded names: uploadId=x and
  // partNumber=2 become "partNumber=2&uploadId=x". The "=" is written even for an empty value.
  std::ranges::sort(query);

  std::string out = fmt::format("{}\n{}\n", request.method, request.encoded_path.empty() ? "/" : request.encoded_path);
  for (std::size_t i = 0; i < query.size(); ++i)
    out += fmt::format("{}{}={}", i == 0 ? "" : "&", query[i].first, query[i].second);
  out += '\n';
  signed_headers.clear();
  // One loop fills both the header lines and the name list, so their order cannot differ.
  for (const auto& [name, value] : sorted_headers(request)) {
    out += fmt::format("{}:{}\n", name, value);
    signed_headers += (signed_headers.empty() ? "" : ";") + name;
  }
  // Each header line already ends in a newline, so the one at the front here makes the required
  // empty line.
  out += fmt::format("\n{}\n{}", signed_headers, request.payload_hash);
  return out;
}

std::string sigv4_authorization(const SigV4Key& key, std::string_view region, std::string_view service,
                                std::chrono::system_clock::time_point at, const SignedRequest& request) {
  std::string signed_headers;
  std::string canonical = sigv4_canonical_request(request, signed_headers);
  std::string timestamp = amz_date(at);
  // The date part, "20130524" of "20130524T000000Z"; taking it from the timestamp keeps the two
  // from straddling midnight.
  std::string day = timestamp.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                                    sha256_hex(std::as_bytes(std::span(canonical.data(), canonical.size()))));
  // Each step's raw output is the next step's key, so the order day, region, service is fixed. The
  // resulting key is good for that one combination only.
  std::string signing_key = hmac_sha256("AWS4" + key.secret_access_key, day);
  signing_key = hmac_sha256(signing_key, region);
  signing_key = hmac_sha256(signing_key, service);
  signing_key = hmac_sha256(signing_key, "aws4_request");
  std::string signature = hmac_sha256(signing_key, to_sign);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", key.access_key_id, scope,
                     signed_headers,
                     hex(std::span(reinterpret_cast<const unsigned char*>(signature.data()), signature.size())));
}

std::string azure_shared_key_authorization(std::string_view account, std::string_view decoded_key,
                                           const SignedRequest& request) {
  // name must be given in lowercase. An absent header yields empty text, which still takes up its
  // line in the text to sign.
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [n, v] : request.headers)
      if (lower(n) == name)
        return trimmed(v);
    return {};
  };
  // Since version 2015-02-21 a zero length is signed as the empty text.
  std::string length = request.content_length == 0 ? std::string() : std::to_string(request.content_length);
  // The lines are known by position alone, so their order and number must not change.
  std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", request.method, header("content-encoding"),
                  header("content-language"), length, header("content-md5"), header("content-type"), header("date"),
                  header("if-modified-since"), header("if-match"), header("if-none-match"),
                  header("if-unmodified-since"), header("range"));
  // Only x-ms- headers are added here, already in sorted order; Host is left out by the prefix
  // test.
  for (const auto& [name, value] : sorted_headers(request))
    if (name.starts_with("x-ms-"))
      to_sign += fmt::format("{}:{}\n", name, value);
  // The account precedes the path: "acct" and "/c/b" give "/acct/c/b".
  to_sign += fmt::format("/{}{}", account, request.encoded_path.empty() ? "/" : request.encoded_path);

  std::vector<std::pair<std::string, std::string>> query;
  // Unlike in Signature Version 4, the values are signed decoded.
  for (const auto& [name, value] : request.query)
    query.emplace_back(lower(name), value);
  std::ranges::sort(query);
  for (std::size_t i = 0; i < query.size(); ++i) {
    // Repeated names are signed once, their values joined by ",".
    if (i > 0 && query[i].first == query[i - 1].first) {
      // Sorting put equal names side by side: comp=list, include=a and include=b give
      // "\ncomp:list\ninclude:a,b".
      to_sign += "," + query[i].second;
      continue;
    }
    to_sign += fmt::format("\n{}:{}", query[i].first, query[i].second);
  }
  // decoded_key must be the raw bytes of the account key; the signature goes out in base64, not
  // hex.
  return fmt::format("SharedKey {}:{}", account, objects::base64_encode(hmac_sha256(decoded_key, to_sign)));
}

} // namespace qx::storage::detail
