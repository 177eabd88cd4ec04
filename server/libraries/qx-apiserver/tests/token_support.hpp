#pragma once
// Tokens for the layer tests: the server's own, and forged ones it would never issue.

#include <string>
#include <string_view>

#include "qx/common/tokens.hpp"
#include "qx/testing/tokens.hpp"

namespace qx::apiserver::test {

constexpr std::string_view layer_secret = "layer-test-secret";

inline common::JwtConfig layer_jwt() { return common::jwt_config_from_secret(std::string(layer_secret), 3600); }

using qx::testing::b64url;

// An HS256 token over any claims text.
inline std::string forge(std::string_view claims, std::string_view key = layer_secret) {
  return qx::testing::signed_token(R"({"typ":"JWT","alg":"HS256"})", claims, key);
}

} // namespace qx::apiserver::test
