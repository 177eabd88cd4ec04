#pragma once
// An independent token signer, so that tests can present tokens the server would never make.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qx::testing {

// Base64url without padding.
inline std::string b64url(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += table[(bits >> count) & 63];
    }
  }
  if (count > 0)
    out += table[(bits << (6 - count)) & 63];
  return out;
}

inline std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &size);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// An HS256-signed token of any header and claims texts.
inline std::string signed_token(std::string_view header, std::string_view claims, std::string_view key) {
  std::string input = b64url(header) + "." + b64url(claims);
  return input + "." + b64url(hmac_sha256(key, input));
}

} // namespace qx::testing
