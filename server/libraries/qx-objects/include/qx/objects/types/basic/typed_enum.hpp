#pragma once
// Closed sets of kinds and states, stored and exchanged as short codes. Each enumeration is declared
// once (QX_TYPED_ENUM below): variant names, stored codes, accepted JSON forms and API description.
// Printing, parsing, JSON and database forms are derived from that one declaration, so every
// enumeration behaves the same way.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

// The JSON forms accepted for one variant, in the order they are tried.
struct EnumJsonForms {
  std::array<std::string_view, 4> forms{};
  std::size_t size = 0;

  constexpr std::span<const std::string_view> view() const { return {forms.data(), size}; }
};

template <class... S> consteval EnumJsonForms enum_json_forms(const S&... forms) {
  static_assert(sizeof...(S) <= 4, "at most four JSON forms per variant");
  return EnumJsonForms{{std::string_view(forms)...}, sizeof...(S)};
}

template <class E> struct EnumVariant {
  E value;
  std::string_view name; // for debug output only
  std::string_view code; // what the database, JSON, the API and filters carry
  EnumJsonForms json;
};

// Specialised once per enumeration by QX_TYPED_ENUM.
template <class E> struct EnumDecl;

template <class E>
concept TypedEnum = std::is_enum_v<E> && requires {
  { EnumDecl<E>::type_name } -> std::convertible_to<std::string_view>;
  { EnumDecl<E>::variants[0] } -> std::convertible_to<const EnumVariant<E>&>;
};

// Enumerations read from a code by name: those declared with their own error type.
template <class E>
concept ParsedEnum = TypedEnum<E> && !EnumDecl<E>::error_name.empty();

template <TypedEnum E> constexpr std::span<const EnumVariant<E>> enum_variants() { return EnumDecl<E>::variants; }

template <TypedEnum E> constexpr std::size_t enum_size() { return std::size(EnumDecl<E>::variants); }

// True when JSON input is read through the declared forms; the others are written to JSON only.
template <TypedEnum E> constexpr bool reads_json() {
  for (const auto& v : enum_variants<E>())
    if (v.json.size != 0)
      return true;
  return false;
}

template <TypedEnum E> constexpr std::string_view enum_type_name() { return EnumDecl<E>::type_name; }

// The API description, lines joined by line breaks; empty when the enumeration has none.
template <TypedEnum E> constexpr std::string_view enum_description() { return EnumDecl<E>::description; }

// The stored code. A value outside the declaration (only reachable by a cast) has no code.
template <TypedEnum E> constexpr std::string_view code(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < enum_size<E>() ? EnumDecl<E>::variants[i].code : std::string_view{};
}

// The variant's name, for diagnostics.
template <TypedEnum E> constexpr std::string_view debug_name(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < enum_size<E>() ? EnumDecl<E>::variants[i].name : std::string_view{};
}

template <TypedEnum E> std::string to_string(E e) { return std::string(code(e)); }

// The variant whose code equals the text exactly: no case folding, no trimming.
template <TypedEnum E> constexpr std::optional<E> from_code(std::string_view text) {
  for (const auto& v : enum_variants<E>())
    if (v.code == text)
      return v.value;
  return std::nullopt;
}

// The variant that lists the text among its JSON forms.
template <TypedEnum E> constexpr std::optional<E> from_json_form(std::string_view text) {
  for (const auto& v : enum_variants<E>())
    for (std::string_view form : v.json.view())
      if (form == text)
        return v.value;
  return std::nullopt;
}

// "Unknown variant: '<text>'": the failure of reading a code, also when a row is decoded.
std::string unknown_variant_message(std::string_view text);

namespace detail {
std::string parse_debug(std::string_view text);
} // namespace detail

// The failure to read a code: "<Enumeration>Error", one variant `Parse` holding the text.
template <ParsedEnum E> struct EnumParseError {
  static constexpr std::string_view type_name = EnumDecl<E>::error_name;

  std::string text;

  std::uint16_t code() const { return 0; }
  std::string message() const { return unknown_variant_message(text); }
  std::string debug() const { return detail::parse_debug(text); }
};

// Parse from a stored code, as list filters and text input do.
template <ParsedEnum E> Result<E> parse_code(std::string_view text) {
  if (auto e = from_code<E>(text))
    return *e;
  return fail(EnumParseError<E>{std::string(text)});
}

namespace detail {
// A string's text, or nothing when the value is no string.
std::optional<std::string_view> json_string(const boost::json::value& value);
std::string unknown_json_form_message(std::string_view text, std::string_view accepted);
void assign_json_string(boost::json::value& target, std::string_view text);
std::string quoted_list(std::span<const std::string_view> items);

template <TypedEnum E> std::string accepted_json_forms() {
  std::string out;
  for (const auto& v : enum_variants<E>()) {
    if (!out.empty())
      out += ", ";
    out += quoted_list(v.json.view());
  }
  return out;
}

// Plain loops over characters: std::string_view's comparison costs far more to evaluate at compile
// time, and every file that includes an enumeration's declaration evaluates this.
constexpr bool same_text(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
  if (a_size != b_size)
    return false;
  for (std::size_t k = 0; k < a_size; ++k)
    if (a[k] != b[k])
      return false;
  return true;
}

template <class E> consteval bool valid_declaration() {
  constexpr const auto& variants = EnumDecl<E>::variants;
  constexpr std::size_t n = std::size(variants);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& vi = variants[i];
    if (static_cast<std::size_t>(vi.value) != i || vi.code.size() == 0)
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      const auto& vj = variants[j];
      if (same_text(vj.code.data(), vj.code.size(), vi.code.data(), vi.code.size()))
        return false;
      for (std::size_t a = 0; a < vi.json.size; ++a)
        for (std::size_t b = 0; b < vj.json.size; ++b)
          if (same_text(vi.json.forms[a].data(), vi.json.forms[a].size(), vj.json.forms[b].data(),
                        vj.json.forms[b].size()))
            return false;
    }
  }
  return true;
}
} // namespace detail

// JSON input, for the enumerations that declare JSON forms; found by argument-dependent lookup
// like the reader of every typed value. A failure is the text the JSON reader reports.
template <TypedEnum E>
requires(reads_json<E>()) std::expected<E, std::string> read_json(const boost::json::value& value,
                                                                  std::type_identity<E>) {
  auto text = detail::json_string(value);
  if (!text)
    return std::unexpected(std::string("invalid type: expected a string"));
  if (auto e = from_json_form<E>(*text))
    return *e;
  return std::unexpected(detail::unknown_json_form_message(*text, detail::accepted_json_forms<E>()));
}

// JSON output through boost::json::value_from: a string holding the code.
template <TypedEnum E> void tag_invoke(const boost::json::value_from_tag&, boost::json::value& target, E e) {
  detail::assign_json_string(target, code(e));
}

// The statement value: a text holding the code.
template <TypedEnum E> SqlValue to_sql_value(E e) { return SqlValue(std::in_place_type<std::string>, code(e)); }

} // namespace qx::objects

// One enumeration from its variant list VARIANTS(V), where each V(Name, "code", json forms...) is
// one variant in declared order. The parsed form also declares NameError, the failure of parse_code.
#define QX_DETAIL_ENUM_ENUMERATOR(name, code, ...) name,
#define QX_DETAIL_ENUM_VARIANT(name, code, ...)                                                                        \
  ::qx::objects::EnumVariant<Enum>{Enum::name, #name, code, ::qx::objects::enum_json_forms(__VA_ARGS__)},

#define QX_DETAIL_TYPED_ENUM(Name, VARIANTS, error_text, description_text)                                             \
  enum class Name : std::uint8_t { VARIANTS(QX_DETAIL_ENUM_ENUMERATOR) };                                              \
  template <> struct EnumDecl<Name> {                                                                                  \
    using Enum = Name;                                                                                                 \
    static constexpr std::string_view type_name = #Name;                                                               \
    static constexpr std::string_view error_name = error_text;                                                         \
    static constexpr std::string_view description = description_text;                                                  \
    static constexpr ::qx::objects::EnumVariant<Name> variants[] = {VARIANTS(QX_DETAIL_ENUM_VARIANT)};                 \
  };                                                                                                                   \
  static_assert(::qx::objects::detail::valid_declaration<Name>(),                                                      \
                #Name ": variants out of order, or codes or JSON forms repeated");

#define QX_TYPED_ENUM(Name, VARIANTS, description) QX_DETAIL_TYPED_ENUM(Name, VARIANTS, "", description)

#define QX_PARSED_TYPED_ENUM(Name, VARIANTS, description)                                                              \
  QX_DETAIL_TYPED_ENUM(Name, VARIANTS, #Name "Error", description)                                                     \
  using Name##Error = ::qx::objects::EnumParseError<Name>;

// Display writes exactly the code; "{:?}" writes the variant's name. Width and fill are ignored.
template <class E>
requires qx::objects::TypedEnum<E>
struct fmt::formatter<E> {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it)
      if (*it == '?')
        debug = true;
    return it;
  }

  auto format(E e, fmt::format_context& ctx) const {
    std::string_view text = debug ? qx::objects::debug_name(e) : qx::objects::code(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
