#pragma once
// Typed timestamps: a UTC date-time with the meaning of its type, to the microsecond. Their text is
// the signed number of epoch milliseconds (rounded down); reading accepts that number or a date-time
// text.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qx/objects/clock.hpp"

namespace qx::objects {

template <class Tag> class TypedTimestamp {
public:
  static constexpr std::string_view type_name = Tag::name;

  // The epoch.
  constexpr TypedTimestamp() = default;
  constexpr explicit TypedTimestamp(UtcDateTime value) : value_(value) {}

  // An outside number of epoch milliseconds, checked against the range of UtcDateTime.
  static std::expected<TypedTimestamp, TimestampError> from_millis(std::int64_t millis) {
    auto value = QX_TRY(utc_from_millis(millis));
    return TypedTimestamp(value);
  }
  static std::expected<TypedTimestamp, TimestampError> parse(std::string_view text) {
    auto value = QX_TRY(parse_millis_or_datetime(text));
    return TypedTimestamp(value);
  }

  constexpr UtcDateTime value() const { return value_; }
  // Epoch milliseconds, rounded down: the form of JSON and texts.
  constexpr std::int64_t millis() const { return epoch_millis(value_); }
  std::string to_text() const { return std::to_string(millis()); }

  friend constexpr bool operator==(const TypedTimestamp&, const TypedTimestamp&) = default;
  friend constexpr auto operator<=>(const TypedTimestamp&, const TypedTimestamp&) = default;

private:
  UtcDateTime value_{};
};

#define QX_TYPED_TIMESTAMP(Name)                                                                                       \
  struct Name##Tag {                                                                                                   \
    static constexpr std::string_view name = #Name;                                                                    \
  };                                                                                                                   \
  using Name = TypedTimestamp<Name##Tag>

QX_TYPED_TIMESTAMP(AtTime);
QX_TYPED_TIMESTAMP(PasswordChangeTime);
QX_TYPED_TIMESTAMP(TriggeredOn);

#undef QX_TYPED_TIMESTAMP

} // namespace qx::objects

template <class Tag> struct std::hash<qx::objects::TypedTimestamp<Tag>> {
  std::size_t operator()(const qx::objects::TypedTimestamp<Tag>& t) const noexcept {
    return std::hash<std::int64_t>{}(t.value().time_since_epoch().count());
  }
};

// Writes the epoch milliseconds in decimal.
template <class Tag> struct fmt::formatter<qx::objects::TypedTimestamp<Tag>> : fmt::formatter<std::int64_t> {
  auto format(const qx::objects::TypedTimestamp<Tag>& t, format_context& ctx) const {
    return fmt::formatter<std::int64_t>::format(t.millis(), ctx);
  }
};
