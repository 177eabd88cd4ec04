#pragma once
// The list parameters of the agent store's routes, read by the general query-string decoder with the
// store's own rules around it: "search" names "filter" and "order-by" names "order_by" (a member
// given under both of its names is a "duplicate field"), an empty order or cursor text is none, and
// a refusal names its member ("len: invalid digit found in string"); of several refusals, that of
// the earliest pair answers.

#include <span>
#include <string>
#include <utility>

#include "qx/error.hpp"
#include "qx/objects/lists/request.hpp"

namespace qx::objects {

Result<ListParams> agent_store_list_params(std::span<const std::pair<std::string, std::string>> pairs);

} // namespace qx::objects
