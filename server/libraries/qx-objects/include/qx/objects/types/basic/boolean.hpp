/*
 * Gives each named flag a distinct C++ type around one bool, so two flags with different names
 * neither convert to nor compare with each other. Text enters through from_text, which yields
 * either the typed value or an error holding the rejected text. The value leaves as text, as a
 * bound statement value, or through the fmt and hash specialisations at the end. The generic list
 * helpers detect from_text, sql_kind and to_sql_value by name, so renaming one changes which
 * branch they take.
 */
#pragma once
// Typed booleans: flags with a meaning of their own. They have no rule; only reading one from text
// can fail, and only "true" and "false" are read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/fixed_string.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

// Not a template, so message and debug are defined once for every flag name.
class BoolErrorData {
public:
  explicit BoolErrorData(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::uint16_t code() const { return 0; }
  std::string message() const;
  std::string debug() const;

private:
  std::string text_;
};

// Adds only the name, which keeps the failures of different flags distinct types.
template <FixedString Name> struct TypedBoolError : BoolErrorData {
  static constexpr std::string_view type_name = Name;
  using BoolErrorData::BoolErrorData;
};

// "true" or "false", lower case; nothing else.
std::optional<bool> parse_bool_text(std::string_view text);

template <FixedString Name> class TypedBool {
public:
  static constexpr std::string_view type_name = Name;
  static constexpr SqlKind sql_kind = SqlKind::Bool;
  using Error = TypedBoolError<Name + FixedString("Error")>;

  // Explicit, so a bare bool never turns into a flag unnoticed.
  constexpr explicit TypedBool(bool value) : value_(value) {}
  static Result<TypedBool> try_from(bool value) { return TypedBool(value); }
  static Result<TypedBool> from_text(std::string_view text) {
    // Tests whether a value was read, not the value itself: "false" enters the branch and returns
    // a flag holding false, while "True" falls through to the error.
    if (std::optional<bool> value = parse_bool_text(text))
      return TypedBool(*value);
    return fail(Error(std::string(text)));
  }

  constexpr bool value() const { return value_; }
  constexpr explicit operator bool() const { return value_; }
  std::string to_string() const { return value_ ? "true" : "false"; }
  std::string debug() const { return to_string(); }
  // Names the bool alternative outright, leaving no choice to conversion rules.
  SqlValue to_sql_value() const { return SqlValue(std::in_place_type<bool>, value_); }

  friend constexpr bool operator==(TypedBool, TypedBool) = default;
  // Orders false before true.
  friend constexpr auto operator<=>(TypedBool, TypedBool) = default;

private:
  bool value_;
};

using CollectionWhenDeleted = TypedBool<"CollectionWhenDeleted">;
using DataChanged = TypedBool<"DataChanged">;
using Enabled = TypedBool<"Enabled">;
using Fixed = TypedBool<"Fixed">;
using FunctionOnly = TypedBool<"FunctionOnly">;
using HasData = TypedBool<"HasData">;
using OverrideDisabledTrigger = TypedBool<"OverrideDisabledTrigger">;
using PasswordMustChange = TypedBool<"PasswordMustChange">;
using Partitioned = TypedBool<"Partitioned">;
using Private = TypedBool<"Private">;
using ResetStage = TypedBool<"ResetStage">;
using ResetState = TypedBool<"ResetState">;
using ReuseFrozen = TypedBool<"ReuseFrozen">;
using SchemaChanged = TypedBool<"SchemaChanged">;
using SchemaDataChanged = TypedBool<"SchemaDataChanged">;
using SkipIfRunning = TypedBool<"SkipIfRunning">;
using System = TypedBool<"System">;
using UncommittedStatus = TypedBool<"UncommittedStatus">;
using UserEnabled = TypedBool<"UserEnabled">;
using UserSystem = TypedBool<"UserSystem">;

} // namespace qx::objects

// Inherits the text formatter's parsing, so width and alignment work: "{:>6}" writes true after
// two blanks.
template <qx::objects::FixedString Name>
struct fmt::formatter<qx::objects::TypedBool<Name>> : fmt::formatter<std::string_view> {
  auto format(qx::objects::TypedBool<Name> v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.value() ? "true" : "false", ctx);
  }
};

template <qx::objects::FixedString Name> struct std::hash<qx::objects::TypedBool<Name>> {
  std::size_t operator()(qx::objects::TypedBool<Name> v) const noexcept { return std::hash<bool>{}(v.value()); }
};
