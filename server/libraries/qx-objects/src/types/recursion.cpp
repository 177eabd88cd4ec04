/*
 * Converts RecursionOptions to and from JSON, in the form of an object whose single key names the
 * version. Writing fills in every option, with null for one that is unset, and reading takes null
 * back as unset. read_json checks the version key and passes the content to read_v1, which reads
 * the options through read_depth and read_flag. Failures are plain strings that travel up
 * unchanged.
 */
#include "qx/objects/types/recursion.hpp"

#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace qx::objects {

namespace {

template <class T> boost::json::value or_null(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

} // namespace

// With an upstream depth of 3 and nothing else set, the result is {"V1": {"max_upstream_depth": 3,
// "max_downstream_depth": null, "override_disabled_trigger": null}}.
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

namespace {

using Read = std::expected<void, std::string>;

// Names the value actually met, for error messages. Scalars are shown with their content, arrays
// and objects by kind alone.
std::string found(const boost::json::value& v) {
  switch (v.kind()) {
  case boost::json::kind::null: return "null";
  case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
  case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
  case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
  case boost::json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
  case boost::json::kind::string: return fmt::format("string \"{}\"", std::string_view(v.get_string()));
  case boost::json::kind::array: return "sequence";
  case boost::json::kind::object: return "map";
  }
  return "value";
}

// Returns std::unexpected rather than a full result, so readers with different value types can all
// return it directly.
std::unexpected<std::string> invalid_type(const boost::json::value& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", found(v), expected));
}

// A depth or null: an integer that fits 32 bits, then the depth's own bound.
Read read_depth(const boost::json::value& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // JSON integers can be held as signed or unsigned 64-bit numbers. Both are brought to int64
  // first, so that one range check serves them; a double is refused even when it is whole, such as
  // 3.0.
  std::int64_t number = 0;
  if (v.is_int64())
    number = v.get_int64();
  else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    number = static_cast<std::int64_t>(v.get_uint64());
  else if (v.is_uint64())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", v.get_uint64()));
  else
    return invalid_type(v, "i32");
  // Keeps the cast below from changing the number: 2147483648 is refused here instead of turning
  // negative.
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", number));
  // Depth applies its own, tighter rule, and its message is passed on as it is.
  auto depth = Depth::try_from(static_cast<std::int32_t>(number));
  if (!depth)
    return std::unexpected(depth.error().message());
  out = static_cast<std::uint32_t>(depth->value());
  return {};
}

// No conversion takes place: 1 or "true" is an invalid type. `out` is left untouched on failure.
Read read_flag(const boost::json::value& v, std::optional<bool>& out) {
  if (v.is_null())
    out.reset();
  else if (v.is_bool())
    out = v.get_bool();
  else
    return invalid_type(v, "a boolean");
  return {};
}

constexpr std::string_view v1_struct = "struct RecursionOptionsV1";

// Accepts two layouts: an object with the options by name, or an array with them by position. In
// an object, a missing key leaves the option at its default.
std::expected<RecursionOptionsV1, std::string> read_v1(const boost::json::value& v) {
  RecursionOptionsV1 options;
  if (const auto* fields = v.if_object()) {
    for (const auto& field : *fields) {
      const std::string_view key = field.key();
      const boost::json::value& value = field.value();
      // A default Read is a success, so a key that matches none of the names below is ignored.
      Read r;
      if (key == "max_upstream_depth")
        r = read_depth(value, options.max_upstream_depth);
      else if (key == "max_downstream_depth")
        r = read_depth(value, options.max_downstream_depth);
      else if (key == "override_disabled_trigger")
        r = read_flag(value, options.override_disabled_trigger);
      if (!r)
        return std::unexpected(std::move(r).error());
    }
    return options;
  }
  if (const auto* items = v.if_array()) {
    // Both depths are required in an array, and the flag may be left out: [1, null] and [1, null,
    // true] have accepted lengths, [1] does not.
    if (items->size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected {}", items->size(), v1_struct));
    if (items->size() > 3)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", items->size()));
    if (auto r = read_depth((*items)[0], options.max_upstream_depth); !r)
      return std::unexpected(std::move(r).error());
    if (auto r = read_depth((*items)[1], options.max_downstream_depth); !r)
      return std::unexpected(std::move(r).error());
    if (items->size() == 3)
      if (auto r = read_flag((*items)[2], options.override_disabled_trigger); !r)
        return std::unexpected(std::move(r).error());
    return options;
  }
  return invalid_type(v, v1_struct);
}

} // namespace

std::expected<RecursionOptions, std::string> read_json(const boost::json::value& json,
                                                       std::type_identity<RecursionOptions>) {
  // A bare version name carries no options, so only the object form is read.
  const auto* versions = json.if_object();
  if (versions == nullptr)
    return invalid_type(json, "enum RecursionOptions");
  // Must precede the calls to begin(), which has no entry to refer to in an empty object.
  if (versions->empty())
    return std::unexpected(std::string("invalid length 0, expected enum RecursionOptions with a single key"));
  const std::string_view key = versions->begin()->key();
  const boost::json::value& value = versions->begin()->value();
  // The name is tested before the number of keys, so an object that starts with "V2" is reported
  // as an unknown variant even if more keys follow.
  if (key != "V1")
    return std::unexpected(fmt::format("unknown variant `{}`, expected `V1`", key));
  if (versions->size() > 1)
    return std::unexpected(
        fmt::format("invalid length {}, expected enum RecursionOptions with a single key", versions->size()));
  // QX_TRY returns early with read_v1's error, so the line after it sees only complete options.
  auto v1 = QX_TRY(read_v1(value));
  return RecursionOptions(v1);
}

} // namespace qx::objects
