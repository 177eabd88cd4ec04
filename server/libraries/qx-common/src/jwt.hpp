#pragma once
// The compact JSON Web Signature form shared by all token kinds: HS256 only, strict base64url and
// strict JSON, so that one token has exactly one accepted spelling.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qx/common/tokens.hpp"

namespace qx::common::jwt {

// Longer texts are refused before any decoding; real tokens are a few hundred bytes.
inline constexpr std::size_t max_token_length = 8192;

// Unpadded base64url (RFC 4648, section 5).
std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the alphabet, impossible lengths and non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

// Parses JSON and refuses a member name repeated within one object, at any depth.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);

// The signed compact token for these claims, under the header {"typ":"JWT","alg":"HS256"}.
std::expected<std::string, JwtError> sign(const JwtConfig& config, std::string_view claims_json);

// Checks the form, the header's algorithm and the signature, and returns the claims object.
std::expected<boost::json::object, JwtError> verify(const JwtConfig& config, std::string_view token);

} // namespace qx::common::jwt
