/*
 * Turns the password settings into the parameters of an Argon2 computation and words the errors of
 * the hashing code. `hasher()` stops at the first setting that fails, so a caller gets either a
 * complete set of parameters or one error. `hash_password` calls it for each password, so a bad
 * setting surfaces there as that call's error. `message()` gives a full sentence, `debug()` the
 * kind's name with its text.
 */
#include "qx/security/config.hpp"

#include <argon2.h>

namespace qx::security {

std::string PasswordError::message() const {
  switch (kind) {
  case Kind::UnknownAlgorithm:
    return "Invalid configuration: unknown password hashing algorithm. Valid values: argon2d, argon2i, argon2id "
           "(default)";
  case Kind::UnknownVersion:
    return "Invalid configuration: unknown password hashing version. Valid values: 16, 19 (default)";
  case Kind::InvalidParameters: return "Invalid configuration: invalid password hashing parameters: " + text;
  case Kind::RandomSource: return "Could not draw a password salt from the system's random source: " + text;
  case Kind::Hashing: return "Password hashing failed: " + text;
  case Kind::MalformedHash: return "The stored password hash is not a valid Argon2 PHC string: " + text;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return text;
}

std::string PasswordError::debug() const {
  std::string_view name;
  switch (kind) {
  case Kind::UnknownAlgorithm: name = "UnknownAlgorithm"; break;
  case Kind::UnknownVersion: name = "UnknownVersion"; break;
  case Kind::InvalidParameters: name = "InvalidParameters"; break;
  case Kind::RandomSource: name = "RandomSource"; break;
  case Kind::Hashing: name = "Hashing"; break;
  case Kind::MalformedHash: name = "MalformedHash"; break;
  }
  // `{:?}` quotes and escapes the text, giving for example InvalidParameters("time cost is too
  // small"); without text the bare name is returned.
  return text.empty() ? std::string(name) : fmt::format("{}({:?})", name, text);
}

std::expected<Argon2Params, PasswordError> PasswordHashingConfig::hasher() const {
  using K = PasswordError::Kind;
  Argon2Params p{};
  // The match is exact and case-sensitive: "Argon2id" is refused.
  if (algorithm == "argon2d")
    p.algorithm = Argon2Algorithm::Argon2d;
  else if (algorithm == "argon2i")
    p.algorithm = Argon2Algorithm::Argon2i;
  else if (algorithm == "argon2id")
    p.algorithm = Argon2Algorithm::Argon2id;
  else
    return std::unexpected(PasswordError::of(K::UnknownAlgorithm));

  // The setting is decimal, the library's constants hexadecimal: 16 is 0x10 and 19 is 0x13.
  if (version == 16)
    p.version = ARGON2_VERSION_10;
  else if (version == 19)
    p.version = ARGON2_VERSION_13;
  else
    return std::unexpected(PasswordError::of(K::UnknownVersion));

  // The memory in KiB must fit in 32 bits and give every lane at least 8 KiB.
  const std::uint64_t memory_kib = std::uint64_t{memory_cost_mib} * 1024;
  // The product is taken in 64 bits because 4194304 MiB gives 2^32 KiB, which would wrap to 0 in
  // 32 bits. The largest cost that passes is 4194303.
  if (memory_kib > UINT32_MAX)
    return std::unexpected(PasswordError::of(K::InvalidParameters, "memory cost is too large"));
  // The default 19 MiB gives 19456 KiB, enough for 2432 lanes. Zero lanes pass this test, as 8 * 0
  // is 0, and are refused further down.
  if (memory_kib == 0 || memory_kib < std::uint64_t{8} * parallelism_cost)
    return std::unexpected(PasswordError::of(K::InvalidParameters, "memory cost is too small"));
  if (time_cost == 0)
    return std::unexpected(PasswordError::of(K::InvalidParameters, "time cost is too small"));
  if (parallelism_cost == 0)
    return std::unexpected(PasswordError::of(K::InvalidParameters, "not enough threads"));
  if (parallelism_cost > ARGON2_MAX_LANES)
    return std::unexpected(PasswordError::of(K::InvalidParameters, "too many threads"));
  // Only the lower bound needs a test: Argon2 allows outputs up to 2^32 - 1 bytes, the most this
  // field can hold.
  if (kdf_len < ARGON2_MIN_OUTLEN)
    return std::unexpected(PasswordError::of(K::InvalidParameters, "output length is too small"));
  p.memory_kib = static_cast<std::uint32_t>(memory_kib);
  p.iterations = time_cost;
  p.lanes = parallelism_cost;
  p.output_len = kdf_len;
  return p;
}

} // namespace qx::security
