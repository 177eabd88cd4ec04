#pragma once
// The tree that records are read from: a JSON body or a YAML document turned into one form, each
// value keeping where it stood in its source so that a failure can say "at line L column C".

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace qx::objects::dxo {

// A 1-based line and the column of a character on it (bytes, 1-based); 0 stands for "before the
// first character".
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  // String: the decoded text. YAML scalars keep their text here whatever their kind.
  std::string text;
  // Array elements, or the values of an object in source order (duplicate keys kept).
  std::vector<Node> items;
  // Object keys, parallel to items, and where each key ended.
  std::vector<std::string> keys;
  std::vector<Position> key_positions;
  // Scalars: their last character. Containers: the opening bracket.
  Position pos;
  // Containers: the closing bracket (JSON) or the container's start (YAML).
  Position end;
  // A YAML scalar written without quotes: it may still be read as a number or a boolean.
  bool plain = false;
  // A YAML local tag without its "!" (Table for !Table); empty when untagged. Records ignore it;
  // tagged variants read their name from it.
  std::string tag;
  // Where the value came from (a file's path, "the environment"), when a reader of merged sources
  // set it; failures name it.
  std::shared_ptr<const std::string> origin;

  bool is_null() const { return kind == Kind::Null; }
};

// A failure to read a tree, or a text into a tree. A syntax failure concerns the text itself.
struct ReadError {
  bool syntax = false;
  // Keys joined by "." and array positions in brackets, as in secrets[2].key; empty at the top.
  std::string path;
  std::string message;
  Position pos;
  bool has_pos = true;

  // "path: message at line L column C", without the path at the top level.
  std::string detail() const;

  // The same failure seen from the enclosing object or array.
  ReadError&& within_key(std::string_view key) &&;
  ReadError&& within_index(std::size_t index) &&;
};

// Reads a JSON text: one value, surrounded by blanks only. Syntax failures carry their position.
// Arrays and objects nest at most 32 levels deep.
std::expected<Node, ReadError> parse_json(std::string_view text);
// The same with a nesting limit of the caller's, the text's own array or object being the first
// level; a deeper text is refused with "recursion limit exceeded".
std::expected<Node, ReadError> parse_json(std::string_view text, std::size_t max_depth);

// Reads a YAML document. An empty document is an empty mapping. Bounded too (a million nodes, a depth
// of 256): an alias inside its own anchor makes a cycle that would otherwise expand without end.
std::expected<Node, ReadError> parse_yaml(std::string_view text);
// The same for texts from outside: the tree, aliases expanded, stays within the limits.
struct YamlLimits {
  std::size_t max_nodes;
  std::size_t max_depth;
};
inline constexpr YamlLimits default_yaml_limits{1'000'000, 256};
std::expected<Node, ReadError> parse_yaml(std::string_view text, const YamlLimits& limits);
// What a document past the limits is refused with.
std::string yaml_limits_exceeded(const YamlLimits& limits);

// A JSON value as a YAML document, keys in their order. Texts that would read back as another kind
// (null, a boolean, a number) or are otherwise not plain are quoted.
std::string to_yaml_text(const boost::json::value& value);

// How a failure names the value it found: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string found_text(const Node& node);

} // namespace qx::objects::dxo
