/*
 * Fills up and reads maps from run status to count.
 */
#include "qx/objects/types/status_count.hpp"

#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace qx::objects {

// try_emplace leaves counts that are already present alone, so only the missing statuses are
// added, with zero.
StatusCountMap complete_status_counts(StatusCountMap counts) {
  for (const auto& variant : enum_variants<LogicalFunctionRunStatus>())
    counts.try_emplace(variant.value, StatusCount(0));
  return counts;
}

std::expected<StatusCountMap, std::string> read_json(const boost::json::value& json,
                                                     std::type_identity<StatusCountMap>) {
  const auto* entries = json.if_object();
  if (entries == nullptr)
    return std::unexpected(std::string("invalid type: expected a map"));
  StatusCountMap counts;
  for (const auto& entry : *entries) {
    const std::string_view key = entry.key();
    const boost::json::value& value = entry.value();
    // The key is wrapped as a JSON value so that the status type's own reader decides which names
    // are valid.
    auto status = QX_TRY(read_json(boost::json::value(key), std::type_identity<LogicalFunctionRunStatus>{}));
    // The kind is tested first because get_int64 needs a signed integer. The range test keeps the
    // cast below exact.
    if (!value.is_int64() || value.get_int64() < std::numeric_limits<std::int32_t>::min() ||
        value.get_int64() > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(fmt::format("invalid value for `{}`: expected i32", key));
    // Should two keys read as the same status, the later one wins.
    counts.insert_or_assign(status, StatusCount(static_cast<std::int32_t>(value.get_int64())));
  }
  return counts;
}

} // namespace qx::objects
