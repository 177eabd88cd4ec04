#pragma once
// An order of versions expressions, for answers that list them in a stable order.

#include <compare>

#include "qx/objects/versions.hpp"

namespace qx::objects {

// By kind, in the order the kinds are declared, then by what they hold.
std::weak_ordering version_order(const Version& a, const Version& b);
std::weak_ordering versions_order(const TableVersions& a, const TableVersions& b);

} // namespace qx::objects
