#pragma once
// Request signing of the cloud stores: AWS Signature Version 4 (S3, and Google Cloud Storage's
// interoperable XML API with HMAC keys) and Azure Shared Key, with the digests and encodings they
// are built from.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::storage::detail {

using Header = std::pair<std::string, std::string>;

std::string hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::span<const std::byte> bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Percent-encodes every byte but the unreserved A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
std::string uri_encode(std::string_view text, bool keep_slash);

// "20130524T000000Z" and "Fri, 24 May 2013 00:00:00 GMT".
std::string amz_date(std::chrono::system_clock::time_point at);
std::string http_date(std::chrono::system_clock::time_point at);

struct SigV4Key {
  std::string access_key_id;
  std::string secret_access_key;
};

// What a signature covers: the request line, the query, the Host and the headers sent besides it.
struct SignedRequest {
  std::string_view method;
  // The Host header's value.
  std::string_view host;
  // The path as sent: every segment already encoded.
  std::string_view encoded_path;
  // Decoded names and values; encoded and sorted for the signature.
  std::span<const std::pair<std::string, std::string>> query;
  std::span<const Header> headers;
  // Hex SHA-256 of the body (Signature Version 4 only).
  std::string_view payload_hash;
  std::size_t content_length = 0;
};

// The Authorization header's value. The headers must already hold x-amz-date with the same time.
std::string sigv4_authorization(const SigV4Key& key, std::string_view region, std::string_view service,
                                std::chrono::system_clock::time_point at, const SignedRequest& request);
// The canonical request that is hashed into the string to sign (exposed for tests).
std::string sigv4_canonical_request(const SignedRequest& request, std::string& signed_headers);

// The Authorization header's value for Azure Storage's Shared Key scheme; the key is the account
// key in base64 and the headers those sent (their x-ms- headers carry the date).
std::string azure_shared_key_authorization(std::string_view account, std::string_view decoded_key,
                                           const SignedRequest& request);

} // namespace qx::storage::detail
