#pragma once
// The command line as the logs show it: secret option values replaced by the mask.

#include <span>
#include <string>

namespace qx::common {

// Every word joined by single spaces, unchanged but for the value of `--jwt-secret` (the next word,
// or what follows "--jwt-secret=").
std::string masked_command_line(std::span<const std::string> words);

} // namespace qx::common
