#pragma once
// The few XML texts the stores exchange: a named element's text in an answer, and escaping of a
// text put into a request body. The answers are small, flat documents of the stores' own.

#include <optional>
#include <string>
#include <string_view>

namespace qx::storage::detail {

// The unescaped text of the first element with the name (its attributes ignored); nullopt when
// there is none.
std::optional<std::string> xml_element_text(std::string_view document, std::string_view name);
// The name of the document's root element; empty when there is none.
std::string xml_root_name(std::string_view document);
std::string xml_escape(std::string_view text);

} // namespace qx::storage::detail
