#pragma once
// How far an execution follows triggers upstream and downstream; kept with each execution in the
// column recursion_options.

#include <cstdint>
#include <optional>
#include <variant>

#include <boost/json/fwd.hpp>

namespace qx::objects {

struct RecursionOptionsV1 {
  // Absent: unbounded; 0: that direction is not walked.
  std::optional<std::uint32_t> max_upstream_depth;
  std::optional<std::uint32_t> max_downstream_depth;
  std::optional<bool> override_disabled_trigger;

  friend bool operator==(const RecursionOptionsV1&, const RecursionOptionsV1&) = default;
};

// Versioned so that stored options stay readable when the options change; "V1" is the only form.
using RecursionOptions = std::variant<RecursionOptionsV1>;

// {"V1": {"max_upstream_depth": …, "max_downstream_depth": …, "override_disabled_trigger": …}},
// all three keys always present, null where unset.
boost::json::value recursion_options_to_db(const RecursionOptions& options);
// Executions without options store SQL NULL.
std::optional<boost::json::value> recursion_options_to_db(const std::optional<RecursionOptions>& options);

} // namespace qx::objects
