#include "secrets.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <argon2.h>
#include <openssl/rand.h>

namespace qx::dbmanager {

namespace {
constexpr std::uint32_t time_cost = 2, memory_kib = 19456, lanes = 1, salt_bytes = 16, hash_bytes = 32;
}

std::string generate_password(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  while (out.size() < length) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1)
      continue;
    // Rejection keeps every character equally likely.
    if (byte >= 256 - 256 % alphabet.size())
      continue;
    out += alphabet[byte % alphabet.size()];
  }
  return out;
}

std::expected<std::string, std::string> hash_password(const std::string& password) {
  std::array<unsigned char, salt_bytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return std::unexpected("no random bytes for the salt");
  const auto length = argon2_encodedlen(time_cost, memory_kib, lanes, salt_bytes, hash_bytes, Argon2_id);
  std::string encoded(length, '\0');
  const int rc = argon2id_hash_encoded(time_cost, memory_kib, lanes, password.data(), password.size(), salt.data(),
                                       salt.size(), hash_bytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK)
    return std::unexpected(std::string(argon2_error_message(rc)));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

std::filesystem::path owner_password_file(const std::filesystem::path& data_dir, const std::string& role) {
  return data_dir.parent_path() / (".qx_embedded_owner_password." + role);
}

std::expected<std::string, std::string> read_secret_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in)
    return std::unexpected("read owner password file: " + path.string() + ": " + std::strerror(errno));
  std::string secret;
  std::getline(in, secret);
  return secret;
}

std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, const std::string& secret) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("write " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const std::string line = secret + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok)
    return std::unexpected("write " + path.string() + ": " + std::strerror(errno));
  return {};
}

} // namespace qx::dbmanager
