/*
 * Generates 16-byte time-ordered ids and converts them to and from 26 base32hex characters.
 * new_id() hands the wall clock to one shared Uuid7Generator, whose next() advances a timestamp
 * and counter under a mutex and then packs them into bytes, most significant first. The symbols
 * are in ascending ASCII order, so the texts written here sort the same way as the ids' bytes.
 * Formatting and parsing mirror each other, so the bit layout must change in both together.
 */
#include "qx/objects/id.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include <sys/random.h>

namespace qx::objects {

namespace {

constexpr char symbols[] = "0123456789abcdefghijklmnopqrstuv";

// Symbol values of both letter cases; -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> symbol_values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int v = 0; v < 32; ++v) {
    auto c = static_cast<unsigned char>(symbols[v]);
    table[c] = static_cast<std::int8_t>(v);
    // Digits have no second case, so just the letters get a second entry: 'a' and 'A' both map to
    // 10.
    if (c >= 'a')
      table[c - 'a' + 'A'] = static_cast<std::int8_t>(v);
  }
  return table;
}();

} // namespace

std::string IdError::message() const {
  switch (kind) {
  case Kind::InvalidStringRepresentation:
    return fmt::format("Invalid String representation, not BASE32HEX_NOPAD: {}", text);
  case Kind::InvalidBase32HexValue:
    return fmt::format("Invalid Base32Hex value, it should be 26 characters. It is: {}", length);
  }
  return {};
}

std::string IdError::debug() const {
  switch (kind) {
  case Kind::InvalidStringRepresentation: return fmt::format("InvalidStringRepresentation({:?})", text);
  case Kind::InvalidBase32HexValue: return fmt::format("InvalidBase32HexValue({})", length);
  }
  return {};
}

void fmt_id_base32hex(const Id& id, std::span<char, Id::text_length> out) {
  const auto& b = id.bytes();
  std::size_t o = 0;
  // Five bytes are 40 bits, exactly eight symbols, so 15 bytes give 24 symbols and leave one byte
  // over.
  for (std::size_t g = 0; g < 15; g += 5) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 5; ++i)
      v = (v << 8) | b[g + i];
    for (int shift = 35; shift >= 0; shift -= 5)
      out[o++] = symbols[(v >> shift) & 31];
  }
  // The last byte is split into its top 5 bits and its low 3, the latter padded with two zero
  // bits. For 0xFF that is 31 and 28, written "vs".
  out[o++] = symbols[b[15] >> 3];
  out[o] = symbols[(b[15] & 7) << 2];
}

// Either letter case is accepted, but nonzero padding bits are refused, so two texts that differ
// in more than case never give the same id.
std::expected<Id, IdError> parse_id_base32hex(std::string_view text) {
  // Must come first: the loop below reads 26 characters without checking the end of the text.
  if (text.size() != Id::text_length)
    return std::unexpected(IdError::invalid_base32hex_value(text.size()));
  std::array<std::uint8_t, Id::text_length> values;
  for (std::size_t i = 0; i < Id::text_length; ++i) {
    std::int8_t v = symbol_values[static_cast<unsigned char>(text[i])];
    if (v < 0)
      return std::unexpected(IdError::invalid_string_representation(text));
    values[i] = static_cast<std::uint8_t>(v);
  }
  // The last symbol holds 3 data bits and 2 zero bits.
  if ((values[25] & 3) != 0)
    return std::unexpected(IdError::invalid_string_representation(text));

  Id::Bytes bytes;
  std::size_t o = 0;
  for (std::size_t g = 0; g < 24; g += 8) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
      v = (v << 5) | values[g + i];
    for (int shift = 32; shift >= 0; shift -= 8)
      bytes[o++] = static_cast<std::uint8_t>(v >> shift);
  }
  // Rejoins the split last byte: symbols 31 and 28 give 248 | 7 = 255.
  bytes[15] = static_cast<std::uint8_t>((values[24] << 3) | (values[25] >> 2));
  return Id(bytes);
}

std::string Id::to_text() const {
  std::string text(text_length, '\0');
  fmt_id_base32hex(*this, std::span<char, text_length>(text.data(), text_length));
  return text;
}

Id Id::new_id() {
  // Shared by all callers, because order and uniqueness rest on its last timestamp and counter;
  // next() does the locking.
  static Uuid7Generator generator;
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return generator.next(now.time_since_epoch().count());
}

namespace {

// Only used when the kernel cannot give randomness: ids then stay unique within the process (the
// counter sees to that), only their unpredictability across processes is weaker.
void fill_fallback(std::span<std::uint8_t> out) {
  static std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                               (static_cast<std::uint64_t>(::getpid()) << 32) ^
                               reinterpret_cast<std::uintptr_t>(&state);
  for (auto& byte : out) {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    byte = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on after the bytes already filled. Another error leaves just the remainder to the
    // fallback.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      fill_fallback(out.subspan(done));
      return;
    }
  }
}

} // namespace

// Takes whole bytes from the pool and masks off the surplus: 41 bits use 6 bytes, 32 bits use 4.
// bits must stay below 64, or the mask's shift is undefined. The pool is shared state, so next()
// calls this with the mutex held.
std::uint64_t Uuid7Generator::random_bits(unsigned bits) {
  const std::size_t need = (bits + 7) / 8;
  if (pool_used_ + need > pool_.size()) {
    fill_random(pool_);
    pool_used_ = 0;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < need; ++i)
    v = (v << 8) | pool_[pool_used_++];
  return v & ((std::uint64_t{1} << bits) - 1);
}

Id Uuid7Generator::next(std::int64_t now_ms) {
  constexpr std::int64_t max_ms = (std::int64_t{1} << 48) - 1;
  // The id has 48 bits for the time; a clock before the epoch counts as 0.
  now_ms = std::clamp<std::int64_t>(now_ms, 0, max_ms);

  std::uint64_t ms;
  std::uint64_t counter;
  std::uint32_t tail;
  {
    std::lock_guard lock(mutex_);
    // The pair of last_ms_ and counter_ moves forward on each call, even when the clock does not.
    // With last_ms_ at 1000, calls at 1000 and 998 both keep 1000 and add one to the counter.
    if (now_ms > last_ms_) {
      last_ms_ = now_ms;
      // The byte layout below has room for 42 counter bits. Seeding 41 leaves the top bit clear,
      // so a high random start still has plenty of increments left within the millisecond.
      counter_ = random_bits(41);
    } else if (counter_ < counter_max) {
      ++counter_; // same millisecond, or the clock stepped back
    } else {
      ++last_ms_; // counter exhausted: borrow the next millisecond
      counter_ = random_bits(41);
    }
    ms = static_cast<std::uint64_t>(last_ms_);
    counter = counter_;
    tail = static_cast<std::uint32_t>(random_bits(32));
  }

  Id::Bytes b;
  for (int i = 0; i < 6; ++i)
    b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The counter is spread as 4, 8, 6, 8, 8 and 8 bits over bytes 6 to 11, around the UUID version
  // 7 here and the variant bits at the top of byte 8. The casts drop the bits already stored.
  b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0f));
  b[7] = static_cast<std::uint8_t>(counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3f));
  b[9] = static_cast<std::uint8_t>(counter >> 16);
  b[10] = static_cast<std::uint8_t>(counter >> 8);
  b[11] = static_cast<std::uint8_t>(counter);
  for (int i = 0; i < 4; ++i)
    b[12 + i] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
  return Id(b);
}

} // namespace qx::objects

std::size_t std::hash<qx::objects::Id>::operator()(const qx::objects::Id& id) const noexcept {
  // The tail bytes are random for generated ids; fold all 16 so that any id hashes well.
  std::uint64_t hi;
  std::uint64_t lo;
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  // Multiplying one half first keeps ids with swapped halves from colliding as a rule. The halves
  // are loaded in host byte order, so the result can differ between machines and should not be
  // stored.
  std::uint64_t h = hi * 0x9e3779b97f4a7c15ULL ^ lo;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}
