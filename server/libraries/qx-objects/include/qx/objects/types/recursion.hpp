#pragma once
// How far an execution follows triggers upstream and downstream; kept with each execution in the
// column recursion_options.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/json/fwd.hpp>

#include "qx/objects/types/basic/integer.hpp"

namespace qx::objects {

struct RecursionOptionsV1 {
  // Absent: unbounded; 0: that direction is not walked.
  std::optional<std::uint32_t> max_upstream_depth;
  std::optional<std::uint32_t> max_downstream_depth;
  std::optional<bool> override_disabled_trigger;

  friend bool operator==(const RecursionOptionsV1&, const RecursionOptionsV1&) = default;
};

// A depth as stored options carry it: 0 or more; a negative one fails with the depth's error.
using Depth = TypedInt<"Depth", std::int32_t, 0>;

// Versioned so that stored options stay readable when the options change; "V1" is the only form.
using RecursionOptions = std::variant<RecursionOptionsV1>;

// {"V1": {"max_upstream_depth": …, "max_downstream_depth": …, "override_disabled_trigger": …}},
// all three keys always present, null where unset.
boost::json::value recursion_options_to_db(const RecursionOptions& options);

// Reads stored options back: an object whose only key is "V1", holding either an object with the
// three keys (any order, each optional, other keys skipped) or an array of two or three elements in
// field order. A failure is the text the JSON reader reports.
std::expected<RecursionOptions, std::string> read_json(const boost::json::value& json,
                                                       std::type_identity<RecursionOptions>);

} // namespace qx::objects
