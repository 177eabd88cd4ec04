#pragma once
// The API document's schema component of each value type of the agent store's records: named as the
// type, holding only a type and, for integers, a format. No description, pattern, bound or
// enumeration; optional fields are marked by the records that hold them.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/aiagent/types.hpp"

namespace qz::aiagent {

struct ValueSchema {
  std::string_view type; // "string", "boolean" or "integer"
  std::optional<std::string_view> format;
  friend bool operator==(const ValueSchema&, const ValueSchema&) = default;
};

using SchemaComponent = std::pair<std::string_view, ValueSchema>;

namespace detail {
template <class T> struct IsFlag : std::false_type {};
template <FixedString N> struct IsFlag<Flag<N>> : std::true_type {};
template <FixedString N> struct IsFlag<objects::TypedBool<N>> : std::true_type {};
template <class T> struct IsNumber : std::false_type {};
template <FixedString N, class Rep> struct IsNumber<Number<N, Rep>> : std::true_type {
  static constexpr bool wide = sizeof(Rep) == 8;
};
template <class T> struct IsTime : std::false_type {};
template <class Tag> struct IsTime<objects::TypedTimestamp<Tag>> : std::true_type {};
template <class T> struct Plain { using type = T; };
template <class T> struct Plain<std::optional<T>> { using type = T; };
} // namespace detail

// Texts and identifiers are strings, flags booleans, times (epoch milliseconds) int64 integers.
template <class T> constexpr ValueSchema value_schema() {
  using P = typename detail::Plain<T>::type;
  if constexpr (detail::IsFlag<P>::value)
    return {"boolean", std::nullopt};
  else if constexpr (detail::IsNumber<P>::value)
    return {"integer", detail::IsNumber<P>::wide ? "int64" : "int32"};
  else if constexpr (detail::IsTime<P>::value)
    return {"integer", "int64"};
  else
    return {"string", std::nullopt};
}

template <class T> constexpr SchemaComponent schema_component() {
  return {detail::Plain<T>::type::type_name, value_schema<T>()};
}

// The components of the registry list view's fields, one per field in field order (a type used by
// two fields is listed twice).
void registry_read_components(std::vector<SchemaComponent>& out);

} // namespace qz::aiagent
