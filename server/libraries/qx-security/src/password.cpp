#include "qx/security/password.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "qx/common/blocking.hpp"
#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/random.h>

namespace qx::security {
namespace {

using K = PasswordError::Kind;

argon2_type to_argon2(Argon2Algorithm a) {
  switch (a) {
  case Argon2Algorithm::Argon2d: return Argon2_d;
  case Argon2Algorithm::Argon2i: return Argon2_i;
  case Argon2Algorithm::Argon2id: return Argon2_id;
  }
  return Argon2_id;
}

std::expected<std::string, PasswordError> random_salt() {
  std::string salt(salt_len, '\0');
  std::size_t filled = 0;
  while (filled < salt.size()) {
    ssize_t n = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(PasswordError::of(K::RandomSource, std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return salt;
}

// Wipes a copy of a password once it is no longer needed.
struct Wipe {
  std::string& text;
  ~Wipe() {
    if (!text.empty())
      OPENSSL_cleanse(text.data(), text.size());
  }
};

} // namespace

std::expected<std::string, PasswordError> hash_password_with_salt(const Argon2Params& p, std::string_view password,
                                                                  std::string_view salt) {
  const argon2_type type = to_argon2(p.algorithm);
  std::size_t encoded_len = argon2_encodedlen(p.iterations, p.memory_kib, p.lanes,
                                              static_cast<std::uint32_t>(salt.size()), p.output_len, type);
  std::string encoded(encoded_len, '\0');
  int rc = argon2_hash(p.iterations, p.memory_kib, p.lanes, password.data(), password.size(), salt.data(), salt.size(),
                       nullptr, p.output_len, encoded.data(), encoded.size(), type, p.version);
  if (rc != ARGON2_OK)
    return std::unexpected(PasswordError::of(K::Hashing, argon2_error_message(rc)));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

std::expected<std::string, PasswordError> hash_password(const PasswordHashingConfig& config,
                                                        std::string_view password) {
  auto params = QX_TRY(config.hasher());
  auto salt = QX_TRY(random_salt());
  return hash_password_with_salt(params, password, salt);
}

std::expected<bool, PasswordError> verify_password(std::string_view phc, std::string_view password) {
  argon2_type type;
  if (phc.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (phc.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (phc.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    return std::unexpected(PasswordError::of(K::MalformedHash, "unknown algorithm"));
  // The library reads a NUL-terminated string; an embedded NUL would cut it short.
  if (phc.find('\0') != std::string_view::npos)
    return std::unexpected(PasswordError::of(K::MalformedHash, "embedded NUL"));
  // The library takes any version number it finds; only the two Argon2 versions are hashes of ours.
  auto rest = phc.substr(phc.find('$', 1) + 1);
  if (rest.starts_with("v=") && !rest.starts_with("v=16$") && !rest.starts_with("v=19$"))
    return std::unexpected(PasswordError::of(K::MalformedHash, "unknown version"));
  std::string encoded(phc);
  // Decodes the string, recomputes a hash of the recorded length with the recorded parameters and
  // compares both in constant time.
  int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
  switch (rc) {
  case ARGON2_OK: return true;
  case ARGON2_VERIFY_MISMATCH: return false;
  case ARGON2_MEMORY_ALLOCATION_ERROR:
  case ARGON2_THREAD_FAIL: return std::unexpected(PasswordError::of(K::Hashing, argon2_error_message(rc)));
  default: return std::unexpected(PasswordError::of(K::MalformedHash, argon2_error_message(rc)));
  }
}

boost::asio::awaitable<Result<std::string>> hash_password_on(boost::asio::thread_pool& pool,
                                                             PasswordHashingConfig config, std::string password) {
  // The work owns the password (wiped when it ends, on the pool) and the settings.
  auto work = [config = std::move(config), password = std::move(password)]() mutable -> Result<std::string> {
    Wipe wipe{password};
    auto r = QX_TRY(hash_password(config, password));
    return r;
  };
  auto hashing = common::run_blocking(pool, std::move(work));
  co_return co_await std::move(hashing);
}

boost::asio::awaitable<Result<bool>> verify_password_on(boost::asio::thread_pool& pool, std::string phc,
                                                        std::string password) {
  auto work = [phc = std::move(phc), password = std::move(password)]() mutable -> Result<bool> {
    Wipe wipe{password};
    auto r = QX_TRY(verify_password(phc, password));
    return r;
  };
  auto verifying = common::run_blocking(pool, std::move(work));
  co_return co_await std::move(verifying);
}

} // namespace qx::security
