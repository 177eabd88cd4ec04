#pragma once
// The text form of an optional value, as list filters and row texts use it: "~" is absent, and a
// present text that begins with "~" gets one more "~" so that it cannot be taken for absent.
// Reading reverses that and also takes the empty text as absent.

#include <optional>
#include <string>
#include <string_view>

namespace qx::objects {

std::string optional_to_text(std::optional<std::string_view> text);
// Absent for "" and "~"; a text beginning with "~~" loses its first "~"; any other text stays.
std::optional<std::string_view> optional_from_text(std::string_view text);

} // namespace qx::objects
