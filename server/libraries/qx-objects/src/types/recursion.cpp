#include "qx/objects/types/recursion.hpp"

#include <boost/json/value.hpp>

namespace qx::objects {

namespace {

template <class T> boost::json::value or_null(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

} // namespace

boost::json::value recursion_options_to_db(const RecursionOptions& options) {
  // Building the value cannot fail, so there is no fallback to an absent value to take here.
  const auto& v1 = std::get<RecursionOptionsV1>(options);
  boost::json::object fields;
  fields["max_upstream_depth"] = or_null(v1.max_upstream_depth);
  fields["max_downstream_depth"] = or_null(v1.max_downstream_depth);
  fields["override_disabled_trigger"] = or_null(v1.override_disabled_trigger);
  boost::json::object versioned;
  versioned["V1"] = std::move(fields);
  return versioned;
}

std::optional<boost::json::value> recursion_options_to_db(const std::optional<RecursionOptions>& options) {
  if (!options)
    return std::nullopt;
  return recursion_options_to_db(*options);
}

} // namespace qx::objects
