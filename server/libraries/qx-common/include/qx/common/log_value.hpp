#pragma once
// Values from outside (a body's text, a parse error's quoted input, a header) as log records carry
// them: cut at a fixed length with the number of bytes left out, so that no client makes a record,
// and with it the log, as large as what it sends. Answers are never cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::common {

inline constexpr std::size_t log_value_limit = 512;

// The value whole when it is at most log_value_limit bytes; else its first bytes (never half a UTF-8
// character) followed by "... (N bytes left out)".
std::string log_value(std::string_view value);

// A diagnostic form with each of its quoted texts ("...", with backslash escapes) cut as log_value
// cuts a value, inside its quotes; everything else as it is.
std::string log_values(std::string_view diagnostic);

} // namespace qx::common
