#pragma once
// The text form of an optional value, as list filters and row texts use it: "~" is absent, and a
// present text that begins with "~" gets one more "~" so that it cannot be taken for absent.
// Reading reverses that and also takes the empty text as absent.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "qx/error.hpp"

namespace qx::objects {

std::string optional_to_text(std::optional<std::string_view> text);
// Absent for "" and "~"; a text beginning with "~~" loses its first "~"; any other text stays.
std::optional<std::string_view> optional_from_text(std::string_view text);

// A typed value with a text form: its own text and the check that reads one back.
template <class T>
concept TextForm = requires(const T& v, std::string_view text) {
  { v.to_string() } -> std::convertible_to<std::string>;
  { T::from_text(text) } -> std::same_as<Result<T>>;
};

template <TextForm T> std::string to_optional_text(const std::optional<T>& value) {
  if (!value)
    return optional_to_text(std::nullopt);
  std::string text = value->to_string();
  return optional_to_text(std::string_view(text));
}

template <TextForm T> Result<std::optional<T>> from_optional_text(std::string_view text) {
  std::optional<std::string_view> present = optional_from_text(text);
  if (!present)
    return std::optional<T>();
  Result<T> value = T::from_text(*present);
  if (!value)
    return std::unexpected(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

} // namespace qx::objects
