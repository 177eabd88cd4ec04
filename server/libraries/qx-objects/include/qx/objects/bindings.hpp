#pragma once
// The bindings of a catalog write: each column of the written row with the text of its value, so
// that a refused statement can show the values of the columns the database names.

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/objects/lists/value_type.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

// A column and the text of the value that a statement used for it.
struct Binding {
  std::string column;
  std::string value;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The statement value of a field as its binding shows it: codes, ids and names as text, typed
// numbers and flags as such; times and values of other kinds have no text here and show as null.
template <class T> SqlValue binding_sql_value(const T& value);
template <class T> SqlValue binding_sql_value(const std::optional<T>& value) {
  return value ? binding_sql_value(*value) : SqlValue(SqlNull{SqlKind::Text});
}
template <class T> SqlValue binding_sql_value(const T& value) {
  if constexpr (TypedEnum<T>) {
    return SqlValue(std::in_place_type<std::string>, code(value));
  } else if constexpr (detail::ListTimestamp<T>) {
    return SqlValue(SqlNull{SqlKind::Text});
  } else if constexpr (detail::ListLogicId<T>) {
    return SqlValue(std::in_place_type<std::string>, value.text());
  } else if constexpr (requires {
                         { value.to_sql_value() } -> std::convertible_to<SqlValue>;
                       }) {
    return value.to_sql_value();
  } else if constexpr (requires {
                         { value.to_text() } -> std::convertible_to<std::string>;
                       }) {
    return SqlValue(std::in_place_type<std::string>, value.to_text());
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, char> ||
                       std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int16_t> ||
                       std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return SqlValue(value);
  } else {
    return SqlValue(SqlNull{SqlKind::Text});
  }
}

// Every field of the record with its value text, in declaration order (the table's column order).
template <class R> std::vector<Binding> record_bindings(const R& record) {
  std::vector<Binding> out;
  boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto member) {
    out.push_back(Binding{std::string(member.name), to_display_string(binding_sql_value(record.*member.pointer))});
  });
  return out;
}

} // namespace qx::objects
