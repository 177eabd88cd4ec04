#pragma once
// How many documents a YAML text holds, counted up to a limit.

#include <cstddef>
#include <iosfwd>
#include <string_view>

namespace qx::objects {

// The documents of the text, counting no further than `limit`; the parse errors are yaml-cpp's, as
// its loaders throw them. Readers of outside YAML count before they load: yaml-cpp's LoadAll never
// ends on some malformed texts (a stray flow entry such as ","), yielding empty documents forever
// without reading on, while YAML::Load reads only the first document.
std::size_t yaml_document_count(std::istream& in, std::size_t limit);
std::size_t yaml_document_count(std::string_view text, std::size_t limit);

} // namespace qx::objects
