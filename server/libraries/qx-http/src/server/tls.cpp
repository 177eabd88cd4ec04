/*
 * Builds a TLS server context from two PEM files and reads back the protocol a connection agreed
 * on. load_tls_config reads both files, splits them into DER sections, picks out the certificates
 * and the one private key, and only then creates and fills the context. Failures come back as
 * text: fixed messages for the file and parsing steps, OpenSSL's queued errors for the steps on
 * the context.
 */
#include "tls.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qx::http::detail {

namespace {

using Bytes = std::vector<unsigned char>;

struct PemSection {
  std::string label;
  Bytes der;
};

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". A second
// call right after would find nothing and give the fallback text.
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty())
      out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// An empty file gives an empty string, not an error; pem_sections then finds no section in it and
// load_tls_config reports the missing certificate or key.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("failed to open file `{}`: {}", path.string(), std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad())
    return std::unexpected(fmt::format("failed to read from file `{}`: {}", path.string(), std::strerror(errno)));
  return content.str();
}

// Every PEM section in file order; nothing when a section is malformed.
std::optional<std::vector<PemSection>> pem_sections(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::vector<PemSection> sections;
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // PEM_read_bio fails at the end of the text too, with "no start line". That one reason ends
      // the loop normally, so text without any PEM gives an empty list; any other reason means a
      // damaged section.
      bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end)
        return std::nullopt;
      break;
    }
    // The bytes are copied, so the three buffers OpenSSL allocated can be freed in each round.
    sections.push_back(PemSection{name, Bytes(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return sections;
}

enum class KeyFormat { Pkcs8, Pkcs1, Sec1 };

// The content of the outer DER SEQUENCE.
std::optional<std::span<const unsigned char>> sequence_content(const Bytes& der) {
  if (der.size() < 2 || der[0] != 0x30)
    return std::nullopt;
  std::size_t len = der[1];
  std::size_t at = 2;
  // With the high bit set, the low seven bits count the length bytes that follow, most significant
  // first. Example: 30 82 04 a4 gives n = 2, len = 0x04a4 = 1188 and content from offset 4.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // n == 0 is the indefinite length, which DER forbids. The size check keeps the loop below
    // inside the buffer.
    if (n == 0 || n > 4 || der.size() < 2 + n)
      return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i)
      len = (len << 8) | der[2 + i];
    at = 2 + n;
  }
  if (der.size() - at < len)
    return std::nullopt;
  return std::span<const unsigned char>(der.data() + at, len);
}

// Tells the formats apart by the first bytes inside the outer SEQUENCE, not by the PEM label. All
// three start with a one-byte INTEGER, the version. PKCS#8 follows it with a SEQUENCE (02 01 00
// 30), PKCS#1 with another INTEGER (02 01 00 02), and SEC1 has version 1 (02 01 01). PKCS#8 must
// be tested first, because its version 0 would also pass the PKCS#1 test.
std::optional<KeyFormat> key_format(const Bytes& der) {
  auto content = sequence_content(der);
  if (!content || content->size() < 4)
    return std::nullopt;
  auto c = *content;
  if (c[0] == 0x02 && c[1] == 0x01 && c[3] == 0x30)
    return KeyFormat::Pkcs8;
  if (c[0] == 0x02 && c[1] == 0x01 && c[2] == 0x00)
    return KeyFormat::Pkcs1;
  if (c[0] == 0x02 && c[1] == 0x01 && c[2] == 0x01)
    return KeyFormat::Sec1;
  return std::nullopt;
}

// The caller owns the returned key; null means decoding failed. The d2i functions advance the
// pointer they are given, hence the local p.
EVP_PKEY* decode_key(KeyFormat format, const Bytes& der) {
  const unsigned char* p = der.data();
  long len = static_cast<long>(der.size());
  switch (format) {
  case KeyFormat::Pkcs8: {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info == nullptr)
      return nullptr;
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
  case KeyFormat::Pkcs1: return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  case KeyFormat::Sec1: return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  }
  return nullptr;
}

// Server preference: "h2", then "http/1.1"; no agreement lets the handshake go on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // The outer loop runs over the server's protocols, so the client's order does not matter. The
  // client's list holds length-prefixed names: for 02 "h2" 08 "http/1.1", i goes 0, 3, 12. An
  // entry running past inlen ends the scan. The result points into the client's list and is not a
  // copy.
  for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen)
        break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == wanted) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The order counts: SSL_OP_CIPHER_SERVER_PREFERENCE makes the server's order win over the
// client's.
constexpr const char* tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

} // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
load_tls_config(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  auto cert_text = read_file(cert_path);
  if (!cert_text)
    return std::unexpected(cert_text.error());
  auto key_text = read_file(key_path);
  if (!key_text)
    return std::unexpected(key_text.error());

  auto cert_sections = pem_sections(*cert_text);
  if (!cert_sections)
    return std::unexpected("failed to parse certificate");
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
  for (const auto& s : *cert_sections) {
    if (s.label != "CERTIFICATE")
      continue;
    const unsigned char* p = s.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    if (cert == nullptr)
      return std::unexpected("failed to parse certificate");
    chain.emplace_back(cert, X509_free);
  }
  if (chain.empty())
    return std::unexpected(fmt::format("no certificates found in `{}`", cert_path.string()));

  auto key_sections = pem_sections(*key_text);
  if (!key_sections)
    return std::unexpected("failed to parse PEM");
  const Bytes* key_der = nullptr;
  // Other sections are skipped, such as the EC PARAMETERS block that can precede an EC key.
  // key_der points into key_sections, which must stay unchanged until the key is decoded.
  for (const auto& s : *key_sections) {
    if (s.label != "PRIVATE KEY" && s.label != "RSA PRIVATE KEY" && s.label != "EC PRIVATE KEY")
      continue;
    if (key_der != nullptr)
      return std::unexpected("The private key file containsed multiple keys (it must only contain one)");
    key_der = &s.der;
  }
  if (key_der == nullptr)
    return std::unexpected("The private key file contained no keys");
  auto format = key_format(*key_der);
  if (!format)
    return std::unexpected("unknown or invalid key format");

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // Leftover errors from earlier work on this thread would otherwise show up in the messages
  // below.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 offers forward secrecy and authenticated encryption only: ECDHE with AES-GCM or
  // ChaCha20-Poly1305, for RSA and ECDSA keys alike. TLS 1.3 keeps its own suites.
  if (SSL_CTX_set_cipher_list(ctx, tls12_ciphers) != 1)
    return std::unexpected(openssl_errors());
  // The first certificate in the file is the server's own; the rest are sent as its chain. It must
  // be set first, since chain certificates attach to the current certificate. The context takes
  // its own references, so chain may free its own on return.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
    return std::unexpected(openssl_errors());
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
      return std::unexpected(openssl_errors());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(decode_key(*format, *key_der), EVP_PKEY_free);
  if (!key)
    return std::unexpected(openssl_errors());
  // The key must match the certificate set above, so a mismatched pair fails here and not at the
  // first handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected(openssl_errors());
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

// OpenSSL keeps ownership of the name and does not end it with a null byte, so it is copied by
// length.
std::string alpn_selected(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

} // namespace qx::http::detail
