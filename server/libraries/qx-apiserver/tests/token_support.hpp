#pragma once
// Tokens for the layer tests: the server's own, and forged ones it would never issue.

#include <array>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qx/common/tokens.hpp"

namespace qx::apiserver::test {

constexpr std::string_view layer_secret = "layer-test-secret";

inline common::JwtConfig layer_jwt() { return common::jwt_config_from_secret(std::string(layer_secret), 3600); }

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

// An HS256 token over any claims text.
inline std::string forge(std::string_view claims, std::string_view key = layer_secret) {
  std::string input = b64url(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url(claims);
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out.data(), &size);
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(out.data()), size));
}

} // namespace qx::apiserver::test
