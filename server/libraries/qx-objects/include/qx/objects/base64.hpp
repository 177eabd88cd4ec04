#pragma once
// Base64 in the standard alphabet with padding (RFC 4648, section 4): the server's one codec for it,
// for Kubernetes secrets and kubeconfig data, cloud storage keys and HTTP Basic credentials.

#include <expected>
#include <string>
#include <string_view>

namespace qx::objects {

std::string base64_encode(std::string_view bytes);
// Strict: every symbol of the alphabet, the padding in place. The error names the first fault:
// "Invalid symbol <code>, offset <position>", "Invalid input length" or "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);
// The value of a symbol of the alphabet; -1 for any other character (the padding too).
int base64_symbol_value(char c);

} // namespace qx::objects
