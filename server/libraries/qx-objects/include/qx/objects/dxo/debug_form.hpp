#pragma once
// The pretty, multi-line diagnostic form of a record, as trace events show request bodies: the
// record's name and " {", each field on a line of its own four blanks deeper ("name: value,"), and
// "}" at the record's depth. An optional value is "None" or "Some(" with the value on its own deeper
// line; lists and maps hold one element or entry per line ("[]" and "{}" when empty). Values with a
// diagnostic form of their own (typed values, records that hide secrets) are written in it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"

namespace qx::objects::dxo {

namespace detail {

inline void pretty_line(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

inline void pretty_quoted(std::string& out, std::string_view text) { out += fmt::format("{:?}", text); }

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// An enumeration whose every variant holds a value (OneOf): each alternative has a name and a value.
template <class T>
concept TaggedAlternatives = requires(const T& v) {
  v.variant_name();
  std::visit([](const auto& alt) { return alt.name; }, v.value);
};

template <class T> void pretty(std::string& out, const T& value, int depth);

// A variant whose content is a record of the variant's own name is written as that record
// ("Data { … }"); any other content as the variant's name holding the value on its own line
// ("Function(" … ")").
template <class Alt> void pretty_alternative(std::string& out, const Alt& alt, int depth) {
  using Content = std::remove_cvref_t<decltype(alt.value)>;
  if constexpr (boost::describe::has_describe_members<Content>::value) {
    if (record_name_of<Content>() == Alt::name) {
      pretty(out, alt.value, depth);
      return;
    }
  }
  out += Alt::name;
  out += '(';
  pretty_line(out, depth + 1);
  pretty(out, alt.value, depth + 1);
  out += ',';
  pretty_line(out, depth);
  out += ')';
}

template <class T> void pretty(std::string& out, const T& value, int depth) {
  if constexpr (requires { value.debug(); }) {
    out += value.debug();
  } else if constexpr (TypedEnum<T>) {
    out += debug_name(value);
  } else if constexpr (TaggedAlternatives<T>) {
    std::visit([&](const auto& alt) { pretty_alternative(out, alt, depth); }, value.value);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    out += record_name_of<T>();
    out += " {";
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
      pretty_line(out, depth + 1);
      out += member.name;
      out += ": ";
      pretty(out, value.*member.pointer, depth + 1);
      out += ',';
    });
    pretty_line(out, depth);
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    pretty_line(out, depth + 1);
    pretty(out, *value, depth + 1);
    out += ',';
    pretty_line(out, depth);
    out += ')';
  } else if constexpr (IsVector<T>::value) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (const auto& element : value) {
      pretty_line(out, depth + 1);
      pretty(out, element, depth + 1);
      out += ',';
    }
    pretty_line(out, depth);
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    for (const auto& [key, element] : value) {
      pretty_line(out, depth + 1);
      pretty(out, key, depth + 1);
      out += ": ";
      pretty(out, element, depth + 1);
      out += ',';
    }
    pretty_line(out, depth);
    out += '}';
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    pretty_quoted(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out += boost::json::serialize(value);
  } else if constexpr (requires { value.json_text(); }) {
    out += value.text(); // dated ids: their held text
  } else if constexpr (requires { value.to_text(); }) {
    out += value.to_text(); // identifiers
  } else if constexpr (requires { value.to_string(); }) {
    out += value.to_string(); // table references, in their written form
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic form for this type");
  }
}

} // namespace detail

template <class T> std::string debug_form(const T& value) {
  std::string out;
  detail::pretty(out, value, 0);
  return out;
}

} // namespace qx::objects::dxo
