#pragma once
// The password hashing settings of the server configuration and the Argon2 parameters built from them.

#include <cstdint>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::security {

// A failure to build the hasher from the settings, or to hash or verify one password. Messages never
// carry a password or a stored hash.
struct PasswordError {
  static constexpr std::string_view type_name = "PasswordError";

  enum class Kind : std::uint16_t {
    UnknownAlgorithm = 5000,
    UnknownVersion = 5001,
    InvalidParameters = 5002, // text: which parameter
    RandomSource = 5003,
    Hashing = 5004, // text: the Argon2 library's reason
    MalformedHash = 5005,
  };

  Kind kind;
  std::string text;

  static PasswordError of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

enum class Argon2Algorithm : std::uint8_t { Argon2d, Argon2i, Argon2id };

// The checked parameters of one Argon2 computation.
struct Argon2Params {
  Argon2Algorithm algorithm;
  std::uint32_t version;    // 0x10 or 0x13
  std::uint32_t memory_kib; // memory_cost_mib * 1024
  std::uint32_t iterations;
  std::uint32_t lanes;
  std::uint32_t output_len; // bytes of the hash
};

// The configuration section `password`.
struct PasswordHashingConfig {
  std::string algorithm = "argon2id";
  std::uint32_t version = 19;
  std::uint32_t memory_cost_mib = 19;
  std::uint32_t time_cost = 2;
  std::uint32_t parallelism_cost = 1;
  std::uint32_t kdf_len = 32;

  // Checks the settings: algorithm, then version, then memory, time and lanes, then output length.
  std::expected<Argon2Params, PasswordError> hasher() const;
};

} // namespace qx::security
