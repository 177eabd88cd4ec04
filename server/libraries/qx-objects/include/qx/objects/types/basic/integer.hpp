/*
 * Wraps an integer in a class template whose name, width and bounds are template arguments, so two
 * types of the same width can't be mixed by accident. Text goes through parse_decimal into the
 * wanted width, then through the same bounds check as a raw number. A failure from either step
 * becomes an IntErrorData, wrapped in the error type named after the integer. The finished value
 * is a plain number that can be compared, hashed, formatted or turned into an SqlValue.
 */
#pragma once
// Typed integers: signed 16-, 32- or 64-bit numbers with a meaning of their own, made by try_from,
// which checks the type's inclusive bounds. Each type is one line: its name, width and bounds.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/fixed_string.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

// Why a text is not an integer of the wanted width.
enum class IntParseFailure : std::uint8_t { Empty, InvalidDigit, TooLarge, TooSmall };

std::string_view int_parse_failure_text(IntParseFailure failure);
std::string_view int_parse_failure_name(IntParseFailure failure);

// Reads a decimal integer, with an optional sign, that fills the whole text.
template <std::signed_integral Rep> std::expected<Rep, IntParseFailure> parse_decimal(std::string_view text);
// Including files link to one shared instantiation of these widths instead of generating their
// own.
extern template std::expected<std::int32_t, IntParseFailure> parse_decimal<std::int32_t>(std::string_view);
extern template std::expected<std::int64_t, IntParseFailure> parse_decimal<std::int64_t>(std::string_view);

class IntErrorData {
public:
  // The ordinal is the error code (Min 0, Max 1, Parse 2), so reordering or inserting variants
  // changes codes.
  enum class Variant : std::uint8_t { Min, Max, Parse };

  // The failure is only a filler here: {} gives Empty, which means nothing unless the variant is
  // Parse.
  static IntErrorData below_min(std::int64_t value, std::int64_t min) { return {Variant::Min, value, min, {}}; }
  static IntErrorData above_max(std::int64_t value, std::int64_t max) { return {Variant::Max, value, max, {}}; }
  // Value and limit are fillers too, so check variant() before reading either of them.
  static IntErrorData parse(IntParseFailure failure) { return {Variant::Parse, 0, 0, failure}; }

  Variant variant() const { return variant_; }
  std::int64_t value() const { return value_; }
  std::int64_t limit() const { return limit_; }
  IntParseFailure failure() const { return failure_; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant_); }
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const IntErrorData&, const IntErrorData&) = default;

protected:
  IntErrorData(Variant variant, std::int64_t value, std::int64_t limit, IntParseFailure failure)
      : variant_(variant), value_(value), limit_(limit), failure_(failure) {}

private:
  Variant variant_;
  std::int64_t value_;
  std::int64_t limit_;
  IntParseFailure failure_;
};

// Adds no data, only a distinct type and name; the shared base keeps the message code out of the
// template.
template <FixedString Name> struct TypedIntError : IntErrorData {
  static constexpr std::string_view type_name = Name;
  TypedIntError(IntErrorData data) : IntErrorData(data) {}
};

template <FixedString Name, std::signed_integral Rep, Rep Min = std::numeric_limits<Rep>::min(),
          Rep Max = std::numeric_limits<Rep>::max()>
class TypedInt {
public:
  // std::signed_integral also admits 8-bit types, for which sql_kind has no case.
  static_assert(sizeof(Rep) == 2 || sizeof(Rep) == 4 || sizeof(Rep) == 8);
  static constexpr std::string_view type_name = Name;
  static constexpr Rep min = Min;
  static constexpr Rep max = Max;
  // One narrowed bound is enough: LogsCastNumber sets only Min = 1, so it loses the public
  // constructor and must pass a check.
  static constexpr bool bounded = Min != std::numeric_limits<Rep>::min() || Max != std::numeric_limits<Rep>::max();
  static constexpr SqlKind sql_kind =
      sizeof(Rep) == 2 ? SqlKind::Int16 : (sizeof(Rep) == 4 ? SqlKind::Int32 : SqlKind::Int64);
  using Error = TypedIntError<Name + FixedString("Error")>;

  // Without bounds every value is valid.
  constexpr explicit TypedInt(Rep value) requires(!bounded) : value_(value) {}

  // For SampleLen (0 to 1000), -1 fails as Min with limit 0, 1000 passes, and 1001 fails as Max
  // with limit 1000.
  static Result<TypedInt> try_from(Rep value) {
    if constexpr (Min != std::numeric_limits<Rep>::min())
      if (value < Min)
        return fail(Error(IntErrorData::below_min(value, Min)));
    if constexpr (Max != std::numeric_limits<Rep>::max())
      if (value > Max)
        return fail(Error(IntErrorData::above_max(value, Max)));
    // The Checked tag selects the private constructor, the one that bounded types still have.
    return TypedInt(value, Checked{});
  }
  // A decimal integer, then the bounds.
  static Result<TypedInt> from_text(std::string_view text) {
    // Width is tested before bounds: for LogsCastNumber "40000" doesn't fit 16 bits and fails as
    // Parse, while "0" parses and then fails as Min.
    auto value = parse_decimal<Rep>(text);
    if (!value)
      return fail(Error(IntErrorData::parse(value.error())));
    return try_from(*value);
  }

  constexpr Rep value() const { return value_; }
  std::string to_string() const { return fmt::format("{}", value_); }
  std::string debug() const { return to_string(); }
  // Naming Rep picks the alternative of exactly that width, in step with sql_kind.
  SqlValue to_sql_value() const { return SqlValue(std::in_place_type<Rep>, value_); }

  friend constexpr bool operator==(TypedInt, TypedInt) = default;
  friend constexpr auto operator<=>(TypedInt, TypedInt) = default;

private:
  struct Checked {};
  constexpr TypedInt(Rep value, Checked) : value_(value) {}
  Rep value_;
};

// Left-out bounds default to the full range of the width, which makes the type unbounded; a single
// number after the name is the lower bound.
template <FixedString Name, std::int16_t Min = std::numeric_limits<std::int16_t>::min(),
          std::int16_t Max = std::numeric_limits<std::int16_t>::max()>
using TypedI16 = TypedInt<Name, std::int16_t, Min, Max>;
template <FixedString Name, std::int32_t Min = std::numeric_limits<std::int32_t>::min(),
          std::int32_t Max = std::numeric_limits<std::int32_t>::max()>
using TypedI32 = TypedInt<Name, std::int32_t, Min, Max>;
template <FixedString Name, std::int64_t Min = std::numeric_limits<std::int64_t>::min(),
          std::int64_t Max = std::numeric_limits<std::int64_t>::max()>
using TypedI64 = TypedInt<Name, std::int64_t, Min, Max>;

using LogsCastNumber = TypedI16<"LogsCastNumber", 1>;
using SampleLen = TypedI64<"SampleLen", 0, 1000>;
using SampleOffset = TypedI64<"SampleOffset", 0>;
using TableFunctionParamPos = TypedI32<"TableFunctionParamPos">;

using DependencyPos = TypedI32<"DependencyPos">;
using InputIdx = TypedI32<"InputIdx">;
using StatusCount = TypedI32<"StatusCount">;
using VersionPos = TypedI32<"VersionPos">;
using ByteCount = TypedI64<"ByteCount">;
using ColumnCount = TypedI64<"ColumnCount">;
using EpochMs = TypedI64<"EpochMs">;
using RowCount = TypedI64<"RowCount">;
using TableVersionCount = TypedI64<"TableVersionCount">;

} // namespace qx::objects

// Inherits the integer's parse step, so format specs such as "{:>5}" work on typed values.
template <qx::objects::FixedString Name, class Rep, Rep Min, Rep Max>
struct fmt::formatter<qx::objects::TypedInt<Name, Rep, Min, Max>> : fmt::formatter<Rep> {
  auto format(qx::objects::TypedInt<Name, Rep, Min, Max> v, format_context& ctx) const {
    return fmt::formatter<Rep>::format(v.value(), ctx);
  }
};

// Agrees with operator==, since both depend on the number alone.
template <qx::objects::FixedString Name, class Rep, Rep Min, Rep Max>
struct std::hash<qx::objects::TypedInt<Name, Rep, Min, Max>> {
  std::size_t operator()(qx::objects::TypedInt<Name, Rep, Min, Max> v) const noexcept {
    return std::hash<Rep>{}(v.value());
  }
};
