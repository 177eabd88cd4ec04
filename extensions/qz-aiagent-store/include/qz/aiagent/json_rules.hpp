#pragma once
// How the agent store writes and edits the JSON documents it keeps, in one place: the compact text
// of a value (members in their order, no whitespace, numbers in their shortest form), member edits
// that keep the order (a replaced member keeps its place, a new one is appended, a removed one is
// taken by the last member), the top-level merge of a patch, and the strict base64 check of an
// embedding vector with the texts its failures show.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace qz::aiagent {

// No whitespace between tokens; in strings only the quotation mark, the reverse solidus and control
// characters are escaped; integers as held, other numbers in the shortest text that reads back to
// the same value.
std::string compact_json(const boost::json::value& value);

// How deep the store's request bodies nest arrays and objects, the body's own value being the first
// level; the documents made of them nest no deeper, and are read back within the same depth.
inline constexpr std::size_t document_depth = 127;

// A stored document's text as a value, or the parser's failure in `ec`.
boost::json::value parse_stored(std::string_view stored, boost::system::error_code& ec);

// The member's value replaced in its place, or the member appended.
void set_member(boost::json::object& document, std::string_view key, boost::json::value value);
// The member removed; the last member, when it is another, moves into its place.
void remove_member(boost::json::object& document, std::string_view key);

// The stored text as an object to edit: the parsed object, or an empty one when the text is not
// JSON or not an object.
boost::json::object object_or_empty(std::string_view stored);

// The patch's members applied in their order when the patch is an object: null removes the member,
// any other value replaces it whole (nested objects are not merged) or is appended. A patch of any
// other kind changes nothing.
void merge_top_level(boost::json::object& document, const boost::json::value& patch);

// The number of bytes a padded base64 text (alphabet with "+" and "/") decodes to, or the fault:
// "Invalid symbol {code}, offset {i}.", "Invalid input length: {n}", "Invalid last symbol {code},
// offset {i}." (bits set beyond the last byte) or "Invalid padding".
std::expected<std::size_t, std::string> base64_decoded_size(std::string_view text);

} // namespace qz::aiagent
