#pragma once

#include <string>

namespace qx::common {

// 32 characters drawn uniformly from A-Z, a-z and 0-9 with a cryptographically strong generator.
std::string random_alphanumeric_32();

} // namespace qx::common
