#pragma once
// A text usable as a template argument, so that a family of value types can be declared one type per
// line with its name in the declaration.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace qx::objects {

template <std::size_t N> struct FixedString {
  char chars[N + 1] = {};

  constexpr FixedString() = default;
  constexpr FixedString(const char (&text)[N + 1]) { std::copy_n(text, N + 1, chars); }

  constexpr std::string_view view() const { return {chars, N}; }
  constexpr operator std::string_view() const { return view(); }
  static constexpr std::size_t size() { return N; }

  template <std::size_t M> constexpr FixedString<N + M> operator+(const FixedString<M>& other) const {
    FixedString<N + M> out;
    std::copy_n(chars, N, out.chars);
    std::copy_n(other.chars, M + 1, out.chars + N);
    return out;
  }
  template <std::size_t M> constexpr bool operator==(const FixedString<M>& other) const {
    return view() == other.view();
  }
};

template <std::size_t N> FixedString(const char (&)[N]) -> FixedString<N - 1>;

} // namespace qx::objects
