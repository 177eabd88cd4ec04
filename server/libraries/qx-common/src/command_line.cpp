/*
 * Joins command-line words with spaces for display, replacing the value of `--jwt-secret` by the
 * mask in both its forms, as the next word or after "=".
 */
#include "qx/common/command_line.hpp"

namespace qx::common {

std::string masked_command_line(const std::vector<std::string>& words) {
  constexpr std::string_view option = "--jwt-secret";
  std::string out;
  bool mask_next = false;
  for (const auto& word : words) {
    if (!out.empty())
      out += ' ';
    if (mask_next) {
      out += secret_mask;
      mask_next = false;
    } else if (word == option) {
      out += word;
      // The value is the following word, whatever it looks like.
      mask_next = true;
    } else if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=') {
      out += option;
      out += '=';
      out += secret_mask;
    } else {
      out += word;
    }
  }
  return out;
}

} // namespace qx::common
