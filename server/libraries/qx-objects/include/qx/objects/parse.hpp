#pragma once
// Name checks and the text patterns shared by the value types and the list queries. Every pattern is
// compiled once per process, on first use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::objects {

struct ParserError {
  static constexpr std::string_view type_name = "ParserError";

  enum class Variant : std::uint8_t { CouldNotParse };

  Variant variant = Variant::CouldNotParse;
  std::string text;     // the rejected text
  std::string expected; // what would have been accepted

  static ParserError could_not_parse(std::string text, std::string expected) {
    return {Variant::CouldNotParse, std::move(text), std::move(expected)};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  // "Could not parse '<text>', expected: <expected>"
  std::string message() const;
  // CouldNotParse("<text>", "<expected>")
  std::string debug() const;

  friend bool operator==(const ParserError&, const ParserError&) = default;
};

// A name: an ASCII letter, then up to 99 ASCII letters, digits and underscores. Gives the text back
// unchanged; the description ("User name") goes into the expectation of the error.
Result<std::string> parse_name(std::string text, std::string_view description);
// A table name: as a name, but it may also begin with an underscore.
Result<std::string> parse_table_name(std::string text);

// One order-by entry of a list request: "<field>" with an optional "+" or "-" direction.
struct OrderByEntry {
  std::string_view field;
  std::string_view direction; // "+", "-" or empty
};
std::optional<OrderByEntry> match_order_by_entry(std::string_view entry);

// One filter entry of a list request: "<field><operator><value>", the operator one of :eq: :ne: :gt:
// :ge: :lt: :le: :lk: :btw: :is: (colons included), the value the rest of the text, possibly empty.
struct FilterEntry {
  std::string_view field;
  std::string_view op;
  std::string_view value;
};
std::optional<FilterEntry> match_filter_entry(std::string_view entry);

} // namespace qx::objects
