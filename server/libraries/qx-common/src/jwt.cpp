/*
 * Signs and verifies compact tokens with HMAC-SHA-256, leaving the meaning of the claims, such as
 * an expiry, to the caller. `sign` joins the fixed header and the encoded claims and appends the
 * MAC of exactly that text. `verify` checks the length and the segment count, then the header,
 * then the signature, and decodes the claims last, so claims that the key did not sign are never
 * parsed. Both get the key from `key_of` and fail without a configured, non-empty secret.
 */
#include "jwt.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qx::common::jwt {

namespace {

// A symbol's position is its 6-bit value, "A" being 0 and "_" 63. The decoding table is derived
// from this string, so the two directions cannot drift apart. "=" is not in it, so padded text is
// refused.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values; -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> symbol_values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int v = 0; v < 64; ++v)
    table[static_cast<unsigned char>(alphabet[v])] = static_cast<std::int8_t>(v);
  return table;
}();

// The base64url of {"typ":"JWT","alg":"HS256"}: the only header this server writes.
constexpr std::string_view header_segment = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";
constexpr std::string_view accepted_algorithm = "HS256";
constexpr std::size_t signature_size = 32;

// Finds repeated member names; the parser itself keeps only the last of them.
class UniqueMembers {
public:
  // basic_parser requires these limits of its handler; at the largest value they refuse nothing.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Tells a repeated name apart from the other errors that end the scan.
  bool repeated = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    // One set of names per open object, so a name may recur at another depth: {"a":{"a":1}}
    // passes, {"a":1,"a":2} does not.
    open_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // A name can arrive in pieces; they collect here until `on_key` brings the last one.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    key_.append(s.data(), s.size());
    bool inserted = open_.back().insert(std::move(key_)).second;
    // Needed in both cases: after an insertion the string is moved from, and after a repeat it may
    // still hold the name.
    key_.clear();
    if (!inserted) {
      repeated = true;
      // A handler that returns false to stop the parser must also set the error.
      ec = boost::json::error::syntax;
    }
    return inserted;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
  std::vector<std::set<std::string, std::less<>>> open_;
  std::string key_;
};

// The view points into the secret held by `config`, so it must not outlive it.
std::expected<std::string_view, std::string> key_of(const JwtConfig& config) {
  if (!config.secret)
    return std::unexpected<std::string>("no key is configured");
  // An empty key would let anyone sign.
  if (config.secret->empty())
    return std::unexpected<std::string>("the key is empty");
  return config.secret->expose();
}

std::optional<std::array<unsigned char, signature_size>> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, signature_size> out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &size) == nullptr ||
      size != signature_size)
    return std::nullopt;
  return out;
}

std::expected<boost::json::object, std::string> decode_object(std::string_view segment, std::string_view what) {
  auto bytes = base64url_decode(segment);
  if (!bytes)
    return std::unexpected(fmt::format("the {} is not base64url", what));
  auto value = parse_strict(*bytes);
  if (!value)
    return std::unexpected(fmt::format("the {} is not valid JSON: {}", what, value.error()));
  if (!value->is_object())
    return std::unexpected(fmt::format("the {} is not a JSON object", what));
  return std::move(value->as_object());
}

} // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Four thirds of the size, rounded up: 32 bytes take 43 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four symbols from the top: "Man" becomes "TWFu".
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += alphabet[(v >> shift) & 63];
  }
  // One left-over byte takes two symbols and two take three, with the unused low bits zero and no
  // padding: "M" becomes "TQ".
  if (std::size_t rest = bytes.size() - i; rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Accepts only the exact form that `base64url_encode` writes. "QQ" gives 12 bits, of which the
// upper 8 are "A" and the lower 4 are zero; "QR" leaves a 1 in those lower bits and is refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  // A single symbol over a multiple of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::int8_t v = symbol_values[static_cast<unsigned char>(c)];
    if (v < 0)
      return std::nullopt;
    // Bits already written move up and finally fall off the top; `count` never exceeds 12, so the
    // ones still needed stay.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The unused low bits of the last symbol must be zero, or two texts would decode alike.
  if ((bits & ((1U << count) - 1)) != 0)
    return std::nullopt;
  return out;
}

// Parses twice: a scan that only looks for repeated names, then the parse that builds the value.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text) {
  boost::json::parse_options options; // standard JSON, valid UTF-8, depth at most 32
  boost::json::error_code ec;
  {
    boost::json::basic_parser<UniqueMembers> scan(options);
    // Any other error of this scan is dropped, as the parse below meets it again and supplies the
    // message.
    scan.write_some(false, text.data(), text.size(), ec);
    if (scan.handler().repeated)
      return std::unexpected<std::string>("a member name is repeated");
  }
  ec.clear();
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec)
    return std::unexpected(ec.message());
  return value;
}

// Signs `claims_json` as given, without checking that it is JSON.
std::expected<std::string, JwtError> sign(const JwtConfig& config, std::string_view claims_json) {
  auto key = key_of(config);
  if (!key)
    return std::unexpected(JwtError::encoding(std::move(key).error()));
  std::string token;
  // The 48 leaves room for two dots, the 43 symbols of the signature and the rounding.
  token.reserve(header_segment.size() + claims_json.size() * 4 / 3 + 48);
  token += header_segment;
  token += '.';
  token += base64url_encode(claims_json);
  // Taken before the second dot is added, since the MAC covers the header and claims segments with
  // the one dot between them.
  auto mac = hmac_sha256(*key, token);
  if (!mac)
    return std::unexpected(JwtError::encoding("HMAC-SHA-256 failed"));
  token += '.';
  token += base64url_encode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

std::expected<boost::json::object, JwtError> verify(const JwtConfig& config, std::string_view token) {
  auto refuse = [](std::string reason) { return std::unexpected(JwtError::decoding(std::move(reason))); };
  if (token.size() > max_token_length)
    return refuse(fmt::format("the token is longer than {} bytes", max_token_length));
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" lacks the second and "a.b.c.d" has a third.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return refuse("the token does not have three segments");

  auto header = decode_object(token.substr(0, first), "header");
  if (!header)
    return refuse(std::move(header).error());
  const boost::json::value* alg = header->if_contains("alg");
  // The header's algorithm is only compared, never used to choose one, so a token naming "none" or
  // another HMAC size ends here.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != accepted_algorithm)
    return refuse("the algorithm is not accepted");
  // No header extension is understood, so none may be required of us.
  if (header->contains("crit"))
    return refuse("the header requires unsupported extensions");

  auto key = key_of(config);
  if (!key)
    return refuse(std::move(key).error());
  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature)
    return refuse("the signature is not base64url");
  // Computed over the text as received, not over a re-encoding of the decoded parts.
  auto expected = hmac_sha256(*key, token.substr(0, second));
  if (!expected)
    return refuse("HMAC-SHA-256 failed");
  // The length check comes first because the comparison reads 32 bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess was right.
  if (signature->size() != signature_size || CRYPTO_memcmp(signature->data(), expected->data(), signature_size) != 0)
    return refuse("the signature is invalid");

  // The text between the dots: in "aa.bbb.cc" they are at 2 and 6, which gives 3 characters from
  // position 3.
  auto claims = decode_object(token.substr(first + 1, second - first - 1), "claims segment");
  if (!claims)
    return refuse(std::move(claims).error());
  return std::move(*claims);
}

} // namespace qx::common::jwt
