#pragma once
// The value types of list fields: how a filter value or a cursor text becomes a typed statement
// value, and how a listed record's value becomes a cursor text again. One adapter covers every kind
// of typed value (names and texts, flags, integers, times, ids, dated ids, enumerations).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/types/basic/optional_text.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

namespace detail {
template <class T>
concept ListTimestamp = requires(const T& v) {
  { v.millis() } -> std::convertible_to<std::int64_t>;
  { v.value() } -> std::convertible_to<SqlDateTime>;
};
template <class T>
concept ListLogicId = requires(const T& v) {
  T::key;
  { v.text() } -> std::convertible_to<std::string_view>;
};
} // namespace detail

template <class T> constexpr std::string_view list_type_name() {
  if constexpr (TypedEnum<T>)
    return enum_type_name<T>();
  else
    return T::type_name;
}

template <class T> constexpr SqlKind list_sql_kind() {
  if constexpr (TypedEnum<T> || detail::ListLogicId<T>)
    return SqlKind::Text;
  else if constexpr (detail::ListTimestamp<T>)
    return SqlKind::DateTime;
  else if constexpr (requires { T::sql_kind; })
    return T::sql_kind;
  else
    return SqlKind::Text; // plain ids
}

// Reads a value from its text form: an enumeration from its stored code, the others by their own rule.
template <class T> Result<T> parse_list_value(std::string_view text) {
  if constexpr (TypedEnum<T>) {
    return parse_code<T>(text);
  } else if constexpr (requires { T::from_text(text); }) {
    return T::from_text(text);
  } else {
    auto value = QX_TRY(T::parse(text));
    return value;
  }
}

// The value as a statement binds it: codes and ids as text, times as UTC date-times.
template <class T> SqlValue list_sql_value(const T& value) {
  if constexpr (TypedEnum<T>)
    return SqlValue(std::in_place_type<std::string>, code(value));
  else if constexpr (detail::ListLogicId<T>)
    return SqlValue(std::in_place_type<std::string>, value.text());
  else if constexpr (detail::ListTimestamp<T>)
    return SqlValue(SqlDateTime(value.value()));
  else if constexpr (requires { value.to_sql_value(); })
    return value.to_sql_value();
  else
    return SqlValue(value.to_text());
}

// The text form that parse_list_value reads back: what cursors carry.
template <class T> std::string list_value_text(const T& value) {
  if constexpr (TypedEnum<T>)
    return std::string(code(value));
  else if constexpr (detail::ListLogicId<T>)
    return std::string(value.text()); // the zero-padded display form
  else if constexpr (requires { value.to_text(); })
    return value.to_text();
  else
    return std::string(value.to_string());
}
// The optional form: "~" for no value, one more "~" before a text that begins with "~".
template <class T> std::string list_value_text(const std::optional<T>& value) {
  if (!value)
    return optional_to_text(std::nullopt);
  std::string text = list_value_text(*value);
  return optional_to_text(std::string_view(text));
}

namespace detail {
template <class T> class ListSqlValue final : public TypedSqlValue {
public:
  explicit ListSqlValue(std::optional<T> value, bool optional) : value_(std::move(value)), optional_(optional) {}
  std::string fmt() const override { return value_ ? fmt::format("{}", *value_) : std::string("null"); }
  SqlValue to_sql_value() const override { return value_ ? list_sql_value(*value_) : SqlNull{list_sql_kind<T>()}; }
  bool is_optional() const override { return optional_; }
  bool is_none() const override { return !value_; }

private:
  std::optional<T> value_;
  bool optional_;
};

template <class T> Result<std::unique_ptr<TypedSqlValue>> parse_boxed(std::string_view text) {
  Result<T> value = parse_list_value<T>(text);
  if (!value)
    return std::unexpected(std::move(value).error());
  return std::make_unique<ListSqlValue<T>>(std::move(*value), false);
}

template <class T> Result<std::unique_ptr<TypedSqlValue>> parse_boxed_optional(std::string_view text) {
  std::optional<std::string_view> present = optional_from_text(text);
  if (!present)
    return std::make_unique<ListSqlValue<T>>(std::nullopt, true);
  Result<T> value = parse_list_value<T>(*present);
  if (!value)
    return std::unexpected(std::move(value).error());
  return std::make_unique<ListSqlValue<T>>(std::move(*value), true);
}
} // namespace detail

// The value type of one list field, as a constant that list definitions name.
struct ListValueType {
  std::string_view name;
  bool optional = false;
  SqlKind kind = SqlKind::Text;
  Result<std::unique_ptr<TypedSqlValue>> (*parse)(std::string_view) = nullptr;
  // A reader of cursor texts of the type's own, whose failure is its own error rather than an invalid
  // field value; without one, cursors read as filter values do.
  Result<std::unique_ptr<TypedSqlValue>> (*parse_cursor)(std::string_view) = nullptr;
};

template <class T>
inline constexpr ListValueType list_value_type{list_type_name<T>(), false, list_sql_kind<T>(), &detail::parse_boxed<T>};
// A column that may be NULL: "" and "~" read as no value, "~~x" as "~x".
template <class T>
inline constexpr ListValueType optional_list_value_type{list_type_name<T>(), true, list_sql_kind<T>(),
                                                        &detail::parse_boxed_optional<T>};

} // namespace qx::objects
