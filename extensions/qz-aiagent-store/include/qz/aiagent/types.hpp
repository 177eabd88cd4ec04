#pragma once
// The agent store's value types: one type per meaning (a registry kind, a thread id, the sequence
// number of a session item), each wrapping one primitive. Making one from its primitive never
// fails and never changes the value; only reading one from a list filter or cursor text can fail,
// with the type's own error. Texts are the platform's typed strings; flags and numbers are the
// types below, whose text errors are those of the agent store.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "qx/database/row.hpp"
#include "qx/error.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/fixed_string.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace boost::json {
class value;
}

namespace qz::aiagent {

namespace objects = qx::objects;
using objects::FixedString;
using qx::QxError;
using qx::Result;

// The shared types the agent store's records use.
using objects::AtTime;
using objects::ConnectionId;
using objects::Enabled;
using objects::ProjectId;
using objects::SchemaHash;
using objects::UserId;

// Exactly "true" or "false"; any other text (another case, blanks, the empty text) is none.
std::optional<bool> parse_bool_word(std::string_view text);

// Why a text is not a decimal integer of the wanted width.
enum class IntFailure : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
std::string_view int_failure_text(IntFailure failure);
// An optional "+" or "-", then one or more digits 0 to 9, nothing else.
template <std::signed_integral Rep> std::expected<Rep, IntFailure> parse_int(std::string_view text);
extern template std::expected<std::int32_t, IntFailure> parse_int<std::int32_t>(std::string_view);
extern template std::expected<std::int64_t, IntFailure> parse_int<std::int64_t>(std::string_view);

// ---- flags ----------------------------------------------------------------------------------

inline constexpr std::string_view bool_parse_text = "provided string was not `true` or `false`";

template <FixedString Name> struct FlagError {
  static constexpr std::string_view type_name = Name;
  enum class Variant : std::uint8_t { Parse = 0 };

  std::uint16_t code() const { return 0; }
  std::string message() const { return fmt::format("Bool parse error: {}", bool_parse_text); }
  std::string debug() const { return "Parse"; }
};

template <FixedString Name> class Flag {
public:
  static constexpr std::string_view type_name = Name;
  static constexpr objects::SqlKind sql_kind = objects::SqlKind::Bool;
  using Error = FlagError<Name + FixedString("Error")>;

  constexpr explicit Flag(bool value) : value_(value) {}
  static Result<Flag> from_text(std::string_view text) {
    if (auto value = parse_bool_word(text))
      return Flag(*value);
    return qx::fail(Error{});
  }
  // The same for a path segment.
  static Result<Flag> parse(std::string_view text) { return from_text(text); }

  constexpr bool value() const { return value_; }
  std::string to_string() const { return value_ ? "true" : "false"; }
  std::string debug() const { return to_string(); }
  objects::SqlValue to_sql_value() const { return objects::SqlValue(std::in_place_type<bool>, value_); }

  friend constexpr bool operator==(Flag, Flag) = default;

private:
  bool value_;
};

// ---- numbers --------------------------------------------------------------------------------

// Every integer value type has the same error shape; the agent store's types declare no bounds, so
// only Parse ever occurs.
template <FixedString Name> struct NumberError {
  static constexpr std::string_view type_name = Name;
  enum class Variant : std::uint8_t { Min = 0, Max = 1, Parse = 2 };

  Variant variant = Variant::Parse;
  std::int64_t value = 0, bound = 0;
  IntFailure failure = IntFailure::InvalidDigit;

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const {
    switch (variant) {
    case Variant::Min: return fmt::format("'{}' < min '{}'", value, bound);
    case Variant::Max: return fmt::format("'{}' > max '{}'", value, bound);
    case Variant::Parse: break;
    }
    return fmt::format("Parse error: {}", int_failure_text(failure));
  }
};

template <FixedString Name, std::signed_integral Rep> class Number {
public:
  static_assert(sizeof(Rep) == 4 || sizeof(Rep) == 8);
  static constexpr std::string_view type_name = Name;
  static constexpr objects::SqlKind sql_kind = sizeof(Rep) == 4 ? objects::SqlKind::Int32 : objects::SqlKind::Int64;
  using Error = NumberError<Name + FixedString("Error")>;
  using Rep_ = Rep;

  constexpr explicit Number(Rep value) : value_(value) {}
  static Result<Number> from_text(std::string_view text) {
    auto value = parse_int<Rep>(text);
    if (!value)
      return qx::fail(Error{Error::Variant::Parse, 0, 0, value.error()});
    return Number(*value);
  }

  constexpr Rep value() const { return value_; }
  std::string to_string() const { return fmt::format("{}", value_); }
  std::string debug() const { return to_string(); }
  objects::SqlValue to_sql_value() const { return objects::SqlValue(std::in_place_type<Rep>, value_); }

  friend constexpr bool operator==(Number, Number) = default;
  friend constexpr auto operator<=>(Number, Number) = default;

private:
  Rep value_;
};

// ---- the 23 types ---------------------------------------------------------------------------

using Kind = objects::TypedString<"Kind">;
using DocId = objects::TypedString<"DocId">;
using System = Flag<"System">;
using Tombstone = Flag<"Tombstone">;
using NeedsEmbedding = Flag<"NeedsEmbedding">;
using EmbedModel = objects::TypedString<"EmbedModel">;
using Dim = Number<"Dim", std::int64_t>;
using Vector = objects::TypedString<"Vector">;
using ContentHash = objects::TypedString<"ContentHash">;
using Payload = objects::TypedString<"Payload">;
using ThreadId = objects::TypedString<"ThreadId">;
using MessageId = objects::TypedString<"MessageId">;
using SessionId = objects::TypedString<"SessionId">;
using Seq = Number<"Seq", std::int64_t>;
using Item = objects::TypedString<"Item">;
using EventId = objects::TypedString<"EventId">;
using SkillId = objects::TypedString<"SkillId">;
using Category = objects::TypedString<"Category">;
using ParentRunId = objects::TypedString<"ParentRunId">;
using ParentSessionId = objects::TypedString<"ParentSessionId">;
using ConnName = objects::TypedString<"ConnName">;
using RegistryRowId = Number<"RegistryRowId", std::int32_t>;
using EmbeddingRowId = Number<"EmbeddingRowId", std::int32_t>;

// A value of a text type from its text, unchecked: every text is one.
template <class T> T text_of(std::string text) { return T::from_stored(std::move(text)); }

// ---- typed statement values -----------------------------------------------------------------

// The typed value of a list filter or cursor: present, or (for an optional type) absent.
template <class T> class AgentSqlValue final : public objects::TypedSqlValue {
public:
  AgentSqlValue(std::optional<T> value, bool optional) : value_(std::move(value)), optional_(optional) {}

  std::string fmt() const override {
    if (!optional_)
      return value_->debug();
    return value_ ? fmt::format("Some({})", value_->debug()) : std::string("None");
  }
  objects::SqlValue to_sql_value() const override {
    return value_ ? value_->to_sql_value() : objects::SqlValue(objects::SqlNull{T::sql_kind});
  }
  bool is_optional() const override { return optional_; }
  bool is_none() const override { return !value_.has_value(); }

private:
  std::optional<T> value_;
  bool optional_;
};

// ---- JSON forms: the bare inner value ---------------------------------------------------------

void write_bool(boost::json::value& out, bool value);
void write_int(boost::json::value& out, std::int64_t value);
std::expected<bool, objects::dxo::ReadError> read_bool(const objects::dxo::Node& node);
// An integer of 32 bits (`narrow`) or 64 bits.
std::expected<std::int64_t, objects::dxo::ReadError> read_int(const objects::dxo::Node& node, bool narrow);

template <FixedString N> void json_write(boost::json::value& out, Flag<N> value) { write_bool(out, value.value()); }
template <FixedString N, class Rep> void json_write(boost::json::value& out, Number<N, Rep> value) {
  write_int(out, value.value());
}
template <FixedString N>
std::expected<Flag<N>, objects::dxo::ReadError> read_node(const objects::dxo::Node& node, std::type_identity<Flag<N>>) {
  auto value = read_bool(node);
  if (!value)
    return std::unexpected(std::move(value).error());
  return Flag<N>(*value);
}
template <FixedString N, class Rep>
std::expected<Number<N, Rep>, objects::dxo::ReadError> read_node(const objects::dxo::Node& node,
                                                                 std::type_identity<Number<N, Rep>>) {
  auto value = read_int(node, sizeof(Rep) == 4);
  if (!value)
    return std::unexpected(std::move(value).error());
  return Number<N, Rep>(static_cast<Rep>(*value));
}

} // namespace qz::aiagent

// Row decoding: flags from bool columns, numbers from int4 or int8 columns of their width.
namespace qx::database {
template <qx::objects::FixedString N> struct ColumnType<qz::aiagent::Flag<N>> {
  static constexpr std::string_view sql_type = "BOOL";
  static bool accepts(std::uint32_t type) { return type == oid::boolean; }
  static std::string path() { return "qz_services::ai_agent::types::" + std::string(std::string_view(N)); }
  static std::expected<qz::aiagent::Flag<N>, std::string> convert(Stored s) {
    if (s.size() != 1)
      return std::unexpected("invalid boolean of " + std::to_string(s.size()) + " bytes");
    return qz::aiagent::Flag<N>(s[0] != 0);
  }
};
template <qx::objects::FixedString N, class Rep> struct ColumnType<qz::aiagent::Number<N, Rep>> {
  static constexpr std::string_view sql_type = sizeof(Rep) == 4 ? "INT4" : "INT8";
  static bool accepts(std::uint32_t type) { return type == (sizeof(Rep) == 4 ? oid::int4 : oid::int8); }
  static std::string path() { return "qz_services::ai_agent::types::" + std::string(std::string_view(N)); }
  static std::expected<qz::aiagent::Number<N, Rep>, std::string> convert(Stored s) {
    if (s.size() != sizeof(Rep))
      return std::unexpected("invalid integer of " + std::to_string(s.size()) + " bytes");
    return qz::aiagent::Number<N, Rep>(detail::big_endian<Rep>(s));
  }
};
} // namespace qx::database

template <qx::objects::FixedString N> struct fmt::formatter<qz::aiagent::Flag<N>> : fmt::formatter<std::string_view> {
  auto format(qz::aiagent::Flag<N> v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.value() ? "true" : "false", ctx);
  }
};
template <qx::objects::FixedString N, class Rep>
struct fmt::formatter<qz::aiagent::Number<N, Rep>> : fmt::formatter<Rep> {
  auto format(qz::aiagent::Number<N, Rep> v, format_context& ctx) const {
    return fmt::formatter<Rep>::format(v.value(), ctx);
  }
};
