// Bearer and internal tokens as the layers read them: any text, and texts correctly signed with the
// server's key whose header and claims are the input's (so the claims' reading is reached).

#include <map>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz_support.hpp"
#include "qx/common/tokens.hpp"

namespace common = qx::common;

namespace {

// Both the configuration and `signed_token` use this one value. If they differed, signed inputs
// would fail the signature check and their claims would not be reached.
constexpr std::string_view secret = "a fuzzing secret";

// Built on the first call and kept for the life of the process, so later inputs don't pay for it
// again.
const common::JwtConfig& config() {
  static const common::JwtConfig config = common::jwt_config_from_secret(std::string(secret), 3600);
  return config;
}

std::string base64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // `EVP_EncodeBlock` writes. A 32-byte MAC needs 4 * 11 + 1 = 45; the call returns 44, and
  // dropping one "=" leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  // Tokens use the URL alphabet, so the two characters that differ from standard base64 are
  // swapped after encoding.
  for (char& c : out)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The MAC covers the encoded header and claims joined by a dot, not the raw bytes. It is
// HMAC-SHA256 whatever algorithm the header names, so an input can pair a valid MAC with an odd
// header.
std::string signed_token(std::string_view header, std::string_view claims) {
  std::string input = base64url(header) + "." + base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

void decode_both(std::string_view token) {
  auto access = common::decode_access_token(config(), token);
  if (!access)
    (void)access.error().message();
  // An internal token that decodes is also asked about one fixed route and worker id, which
  // reaches the matching code; the answer is dropped because either is acceptable.
  auto internal = common::decode_internal_token(config(), token);
  if (internal)
    (void)internal->authorizes("POST", "/api/v1/internal/workers/{worker_id}", {{"worker_id", "wkr20250101-1"}});
  else
    (void)internal.error().debug();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), 3);
  switch (index) {
  case 0: decode_both(input); break;
  case 1: {
    // Header and claims, separated by the first line break.
    const auto cut = input.find('\n');
    // Without a line break the whole input becomes the claims under a fixed, well-formed header.
    // Otherwise only the first break separates, and later ones stay in the claims.
    if (cut == std::string_view::npos)
      decode_both(signed_token(R"({"typ":"JWT","alg":"HS256"})", input));
    else
      decode_both(signed_token(input.substr(0, cut), input.substr(cut + 1)));
    break;
  }
  default: (void)common::decode_access_token_at(config(), input, -1); break;
  }
  return 0;
}
