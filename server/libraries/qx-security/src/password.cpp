#include "qx/security/password.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "qx/common/blocking.hpp"
#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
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

// The block of each hashing thread stays with the thread: handing 19 MiB back to the kernel after
// every hash made the next one fault all of it in again. libargon2 wipes a block before it frees it.
class ResidentBlock {
public:
  ~ResidentBlock() { std::free(memory_); }

  std::uint8_t* take(std::size_t bytes) {
    if (bytes > size_) {
      std::free(memory_);
      size_ = 0;
      // Whole large pages, so that the kernel may back the block with them.
      constexpr std::size_t page = std::size_t{2} << 20;
      const std::size_t rounded = (bytes + page - 1) / page * page;
      memory_ = static_cast<std::uint8_t*>(std::aligned_alloc(page, rounded));
      if (memory_ == nullptr)
        return nullptr;
      ::madvise(memory_, rounded, MADV_HUGEPAGE);
      size_ = rounded;
    }
    return memory_;
  }

private:
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
};

// Blocks larger than this are not kept: a hash at such a cost is rare and its memory is given back.
constexpr std::size_t kept_block_limit = std::size_t{256} << 20;

thread_local ResidentBlock resident_block;

int take_block(std::uint8_t** memory, std::size_t bytes) {
  if (bytes > kept_block_limit) {
    *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  } else {
    *memory = resident_block.take(bytes);
  }
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void give_block(std::uint8_t* memory, std::size_t bytes) {
  if (bytes > kept_block_limit)
    std::free(memory);
}

std::string_view type_name(argon2_type type) {
  switch (type) {
  case Argon2_d: return "argon2d";
  case Argon2_i: return "argon2i";
  case Argon2_id: return "argon2id";
  }
  return "argon2id";
}

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded standard base64, as the PHC strings carry salts and hashes.
void append_base64(std::string& out, const std::uint8_t* data, std::size_t size) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(base64_alphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0)
    out.push_back(base64_alphabet[(acc << (6 - bits)) & 0x3f]);
}

// Reads unpadded base64 up to the first character outside the alphabet; the spare bits of the last
// character must be zero.
std::optional<std::vector<std::uint8_t>> read_base64(std::string_view& text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto at = base64_alphabet.find(text[i]);
    if (at == std::string_view::npos)
      break;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 4 || (acc & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  text.remove_prefix(i);
  return out;
}

bool read_literal(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal))
    return false;
  text.remove_prefix(literal.size());
  return true;
}

std::optional<std::uint32_t> read_decimal(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return static_cast<std::uint32_t>(value);
}

// A PHC string's parts: "$<type>[$v=<version>]$m=<kib>,t=<passes>,p=<lanes>$<salt>$<hash>".
struct PhcParts {
  std::uint32_t version = ARGON2_VERSION_10;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

std::optional<PhcParts> read_phc(std::string_view text, argon2_type type) {
  PhcParts parts;
  if (!read_literal(text, "$") || !read_literal(text, type_name(type)))
    return std::nullopt;
  if (read_literal(text, "$v=")) {
    auto version = read_decimal(text);
    if (!version)
      return std::nullopt;
    parts.version = *version;
  }
  std::optional<std::uint32_t> m, t, p;
  if (!read_literal(text, "$m=") || !(m = read_decimal(text)) || !read_literal(text, ",t=") ||
      !(t = read_decimal(text)) || !read_literal(text, ",p=") || !(p = read_decimal(text)) || !read_literal(text, "$"))
    return std::nullopt;
  parts.memory_kib = *m;
  parts.iterations = *t;
  parts.lanes = *p;
  auto salt = read_base64(text);
  if (!salt || !read_literal(text, "$"))
    return std::nullopt;
  auto hash = read_base64(text);
  if (!hash || !text.empty())
    return std::nullopt;
  parts.salt = std::move(*salt);
  parts.hash = std::move(*hash);
  return parts;
}

argon2_context context_of(std::uint32_t version, std::uint32_t memory_kib, std::uint32_t iterations,
                          std::uint32_t lanes, std::string_view password, const std::uint8_t* salt,
                          std::size_t salt_size, std::uint8_t* out, std::size_t out_size) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(out_size);
  // The library reads the password only; its type wants a mutable pointer.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt_size);
  ctx.t_cost = iterations;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = version;
  ctx.allocate_cbk = take_block;
  ctx.free_cbk = give_block;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return ctx;
}

} // namespace

void PasswordCopy::wipe(std::string& text) noexcept {
  // Within the capacity no allocation happens; the bytes past the size are zeroed first, then all.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// A long string's buffer moves over whole; a short one's characters are copied and stay behind in
// the string left, which is wiped.
PasswordCopy::PasswordCopy(std::string&& password) : text_(std::move(password)) { wipe(password); }

PasswordCopy::PasswordCopy(PasswordCopy&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

std::expected<std::string, PasswordError> hash_password_with_salt(const Argon2Params& p, std::string_view password,
                                                                  std::string_view salt) {
  const argon2_type type = to_argon2(p.algorithm);
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH)
    return std::unexpected(PasswordError::of(K::Hashing, argon2_error_message(ARGON2_PWD_TOO_LONG)));
  std::vector<std::uint8_t> out(p.output_len);
  const auto* salt_bytes = reinterpret_cast<const std::uint8_t*>(salt.data());
  argon2_context ctx = context_of(p.version, p.memory_kib, p.iterations, p.lanes, password, salt_bytes, salt.size(),
                                  out.data(), out.size());
  const int rc = argon2_ctx(&ctx, type);
  if (rc != ARGON2_OK)
    return std::unexpected(PasswordError::of(K::Hashing, argon2_error_message(rc)));
  std::string encoded =
      fmt::format("${}$v={}$m={},t={},p={}$", type_name(type), p.version, p.memory_kib, p.iterations, p.lanes);
  append_base64(encoded, salt_bytes, salt.size());
  encoded.push_back('$');
  append_base64(encoded, out.data(), out.size());
  OPENSSL_cleanse(out.data(), out.size());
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
  if (password.size() > ARGON2_MAX_PWD_LENGTH)
    return std::unexpected(PasswordError::of(K::MalformedHash, argon2_error_message(ARGON2_PWD_TOO_LONG)));
  auto parts = read_phc(phc, type);
  if (!parts)
    return std::unexpected(PasswordError::of(K::MalformedHash, argon2_error_message(ARGON2_DECODING_FAIL)));
  // Recomputes a hash of the recorded length with the recorded parameters and compares both in
  // constant time.
  std::vector<std::uint8_t> out(parts->hash.size());
  argon2_context ctx = context_of(parts->version, parts->memory_kib, parts->iterations, parts->lanes, password,
                                  parts->salt.data(), parts->salt.size(), out.data(), out.size());
  const int rc = argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(parts->hash.data()), type);
  OPENSSL_cleanse(out.data(), out.size());
  switch (rc) {
  case ARGON2_OK: return true;
  case ARGON2_VERIFY_MISMATCH: return false;
  case ARGON2_MEMORY_ALLOCATION_ERROR:
  case ARGON2_THREAD_FAIL: return std::unexpected(PasswordError::of(K::Hashing, argon2_error_message(rc)));
  default: return std::unexpected(PasswordError::of(K::MalformedHash, argon2_error_message(rc)));
  }
}

boost::asio::awaitable<Result<std::string>> hash_password_on(HashingPool& pool, PasswordHashingConfig config,
                                                             PasswordCopy password) {
  // The work owns the password (wiped when the work ends, wherever) and the settings.
  auto work = [config = std::move(config), password = std::move(password)]() -> Result<std::string> {
    auto r = QX_TRY(hash_password(config, password.view()));
    return r;
  };
  auto hashing = common::run_blocking(pool.get_executor(), std::move(work));
  co_return co_await std::move(hashing);
}

} // namespace qx::security
