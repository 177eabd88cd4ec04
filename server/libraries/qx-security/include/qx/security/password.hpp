#pragma once
// Password hashes as PHC strings ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"). Hashing and
// verifying cost the configured memory and passes: the awaitable forms run them on the hashing
// threads, never on an I/O thread.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/security/config.hpp"
#include "qx/security/hashing_pool.hpp"

namespace qx::security {

inline constexpr std::size_t salt_len = 16;

// A copy of a password, wiped when it ends and when it is moved from: a moved short string keeps its
// characters in the object it left, so every copy this type makes is its own and cleared.
class PasswordCopy {
public:
  explicit PasswordCopy(std::string_view password) : text_(password) {}
  // Takes the text and wipes what the string held.
  explicit PasswordCopy(std::string&& password);
  PasswordCopy(PasswordCopy&& other) noexcept;
  PasswordCopy(const PasswordCopy&) = delete;
  PasswordCopy& operator=(const PasswordCopy&) = delete;
  ~PasswordCopy() { wipe(text_); }

  std::string_view view() const noexcept { return text_; }

private:
  // Overwrites every byte the string holds, up to its capacity, and leaves it empty.
  static void wipe(std::string& text) noexcept;

  std::string text_;
};

// Hashes the password's bytes with a fresh random salt into a PHC string.
std::expected<std::string, PasswordError> hash_password(const PasswordHashingConfig& config, std::string_view password);
// The same with the salt given; for known vectors only.
std::expected<std::string, PasswordError> hash_password_with_salt(const Argon2Params& params, std::string_view password,
                                                                  std::string_view salt);

// Whether the password matches the stored PHC string. The algorithm, version, parameters and hash
// length are those recorded in the string, not the current settings; the hashes are compared in
// constant time. A string that is not a well-formed Argon2 PHC string fails with MalformedHash.
std::expected<bool, PasswordError> verify_password(std::string_view phc, std::string_view password);

// The awaitable form on the hashing threads; the caller resumes on its own executor. The work owns
// the password, wiped when the work ends.
boost::asio::awaitable<Result<std::string>> hash_password_on(HashingPool& pool, PasswordHashingConfig config,
                                                             PasswordCopy password);

} // namespace qx::security
