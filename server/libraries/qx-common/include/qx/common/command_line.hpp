#pragma once
// The command line as the logs show it: secret option values replaced by the mask.

#include <string>
#include <string_view>
#include <vector>

namespace qx::common {

inline constexpr std::string_view secret_mask = "***";

// Every word joined by single spaces, unchanged but for the value of `--jwt-secret` (the next word,
// or what follows "--jwt-secret=").
std::string masked_command_line(const std::vector<std::string>& words);

} // namespace qx::common
