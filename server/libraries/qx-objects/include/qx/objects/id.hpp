#pragma once
// The 128-bit identifier of the catalog's entities: a version-7 UUID written as 26 lower-case
// base32hex characters. The text keeps byte order, so ids sort by creation time as text too.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qx::objects {

// The failure to read an id from its text.
struct IdError {
  static constexpr std::string_view type_name = "IdError";

  enum class Kind : std::uint8_t {
    InvalidStringRepresentation = 0, // carries the text as received
    InvalidBase32HexValue = 1,       // carries the text's length in bytes
  };

  Kind kind;
  std::string text;
  std::size_t length = 0;

  static IdError invalid_string_representation(std::string_view text) {
    return {Kind::InvalidStringRepresentation, std::string(text), 0};
  }
  static IdError invalid_base32hex_value(std::size_t length) { return {Kind::InvalidBase32HexValue, {}, length}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const IdError&, const IdError&) = default;
};

class Id {
public:
  static constexpr std::size_t size = 16;
  static constexpr std::size_t text_length = 26;
  // The characters of an id's text that logs show: its last ones.
  static constexpr std::size_t tail_length = 13;
  using Bytes = std::array<std::uint8_t, size>;

  // The nil id: 16 zero bytes.
  constexpr Id() = default;
  constexpr explicit Id(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh id from the process-wide generator; ids made in one process increase strictly.
  static Id new_id();
  static std::expected<Id, IdError> parse(std::string_view text);

  constexpr const Bytes& bytes() const { return bytes_; }
  // The 26-character lower-case text.
  std::string to_text() const;

  friend constexpr bool operator==(const Id&, const Id&) = default;
  friend constexpr auto operator<=>(const Id&, const Id&) = default;

private:
  Bytes bytes_{};
};

// Writes the 26 lower-case base32hex characters of an id.
void fmt_id_base32hex(const Id& id, std::span<char, Id::text_length> out);
// Reads a 26-character base32hex text, in any letter case.
std::expected<Id, IdError> parse_id_base32hex(std::string_view text);

inline std::expected<Id, IdError> Id::parse(std::string_view text) { return parse_id_base32hex(text); }

// Version-7 UUIDs with a 42-bit counter per millisecond (RFC 9562, section 6.2, method 1), so that
// the ids of one generator increase strictly even when the wall clock stands still or steps back.
// Id::new_id uses one process-wide instance; other instances serve tests.
class Uuid7Generator {
public:
  static constexpr std::uint64_t counter_max = (std::uint64_t{1} << 42) - 1;

  Uuid7Generator() = default;
  // Starts from a given last time and counter.
  Uuid7Generator(std::int64_t last_ms, std::uint64_t counter) : last_ms_(last_ms), counter_(counter) {}

  // The next id at wall-clock time now_ms (Unix milliseconds).
  Id next(std::int64_t now_ms);

private:
  std::uint64_t random_bits(unsigned bits);

  std::mutex mutex_;
  std::int64_t last_ms_ = -1;
  std::uint64_t counter_ = 0;
  // Operating-system randomness, fetched in blocks to keep the system call off most ids.
  std::array<std::uint8_t, 256> pool_{};
  std::size_t pool_used_ = 256;
};

} // namespace qx::objects

template <> struct std::hash<qx::objects::Id> { std::size_t operator()(const qx::objects::Id& id) const noexcept; };

// "{}" writes the 26 characters, ignoring width and fill; "{:?}" writes the debug form.
template <> struct fmt::formatter<qx::objects::Id> {
  bool debug = false;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') {
      if (*it == '?')
        debug = true;
      ++it;
    }
    return it;
  }
  auto format(const qx::objects::Id& id, format_context& ctx) const {
    std::array<char, qx::objects::Id::text_length> text;
    qx::objects::fmt_id_base32hex(id, text);
    auto out = ctx.out();
    if (debug)
      out = fmt::format_to(out, "Id(");
    out = std::copy(text.begin(), text.end(), out);
    if (debug)
      out = fmt::format_to(out, ")");
    return out;
  }
};
