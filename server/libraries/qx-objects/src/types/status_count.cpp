#include "qx/objects/types/status_count.hpp"

namespace qx::objects {

StatusCountMap complete_status_counts(StatusCountMap counts) {
  for (const auto& variant : enum_variants<LogicalFunctionRunStatus>())
    counts.try_emplace(variant.value, StatusCount(0));
  return counts;
}

} // namespace qx::objects
