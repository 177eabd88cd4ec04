#pragma once
// How a typed value takes part in a statement: its value as the statement builder binds it, and one
// type-erased interface so that a query can hold typed values of any type side by side.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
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

// Text between quotes, each quote inside doubled: '...' makes an SQL literal, "..." an identifier
// (PostgreSQL and DuckDB alike).
std::string quote_sql(std::string_view text, char quote);

// The identity of a value's own type; an optional type is a type of its own.
using TypeId = std::type_index;

template <class T> TypeId type_id_of() { return TypeId(typeid(T)); }

class TypedSqlValue {
public:
  virtual ~TypedSqlValue() = default;

  // The value's debug text.
  virtual std::string fmt() const = 0;
  virtual SqlValue to_sql_value() const = 0;
  virtual bool is_optional() const = 0;
  virtual bool is_none() const = 0;

  std::string to_display_string() const { return qx::objects::to_display_string(to_sql_value()); }
};

} // namespace qx::objects
