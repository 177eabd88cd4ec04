#pragma once
// How a typed value takes part in a statement: its value as the statement builder binds it, and one
// type-erased interface so that a query can hold typed values of any type side by side.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>

namespace qx::objects {

// The kind of a value in a statement; an absent value keeps the kind the present one would have.
enum class SqlKind : std::uint8_t { Bool, Int16, Int32, Int64, Float, Double, Text, Char, DateTime };

struct SqlNull {
  SqlKind kind;
  friend constexpr bool operator==(SqlNull, SqlNull) = default;
};

// UTC, to the microsecond (the precision of TIMESTAMPTZ).
using SqlDateTime = std::chrono::sys_time<std::chrono::microseconds>;

using SqlValue = std::variant<SqlNull, bool, std::int16_t, std::int32_t, std::int64_t, float, double, std::string, char,
                              SqlDateTime>;

SqlKind sql_kind_of(const SqlValue& value);

// The text shown for a value beside a failed statement: booleans and numbers as such, texts and
// characters between single quotes (nothing escaped), "null" for absent values and for date-times.
std::string to_display_string(const SqlValue& value);

// The identity of a value's own type; an optional type is a type of its own.
using TypeId = std::type_index;

template <class T> TypeId type_id_of() { return TypeId(typeid(T)); }

class TypedSqlValue {
public:
  virtual ~TypedSqlValue() = default;

  // The value's debug text.
  virtual std::string fmt() const = 0;
  virtual SqlValue to_sql_value() const = 0;
  virtual TypeId value_type_id() const = 0;
  virtual bool is_optional() const = 0;
  virtual bool is_none() const = 0;

  std::string to_display_string() const { return qx::objects::to_display_string(to_sql_value()); }
};

// What a value type provides to be held as a TypedSqlValue: its kind, its statement value and its
// debug text.
template <class T>
concept SqlTyped = requires(const T& v) {
  { T::sql_kind } -> std::convertible_to<SqlKind>;
  { v.to_sql_value() } -> std::convertible_to<SqlValue>;
  { v.debug() } -> std::convertible_to<std::string>;
};

namespace detail {
template <SqlTyped T> class SqlHolder final : public TypedSqlValue {
public:
  explicit SqlHolder(T value) : value_(std::move(value)) {}
  std::string fmt() const override { return value_.debug(); }
  SqlValue to_sql_value() const override { return value_.to_sql_value(); }
  TypeId value_type_id() const override { return type_id_of<T>(); }
  bool is_optional() const override { return false; }
  bool is_none() const override { return false; }

private:
  T value_;
};

template <SqlTyped T> class OptionalSqlHolder final : public TypedSqlValue {
public:
  explicit OptionalSqlHolder(std::optional<T> value) : value_(std::move(value)) {}
  std::string fmt() const override { return value_ ? value_->debug() : std::string("null"); }
  SqlValue to_sql_value() const override { return value_ ? SqlValue(value_->to_sql_value()) : SqlNull{T::sql_kind}; }
  TypeId value_type_id() const override { return type_id_of<std::optional<T>>(); }
  bool is_optional() const override { return true; }
  bool is_none() const override { return !value_.has_value(); }

private:
  std::optional<T> value_;
};
} // namespace detail

template <SqlTyped T> std::unique_ptr<TypedSqlValue> make_typed_sql_value(T value) {
  return std::make_unique<detail::SqlHolder<T>>(std::move(value));
}
template <SqlTyped T> std::unique_ptr<TypedSqlValue> make_typed_sql_value(std::optional<T> value) {
  return std::make_unique<detail::OptionalSqlHolder<T>>(std::move(value));
}

} // namespace qx::objects
