#pragma once
// The JSON and YAML forms of records. A record is a plain struct declared once with QX_RECORD; its
// members' declared order is the order of its keys. Reading goes through the positioned tree of
// tree.hpp so that a failure names the path of the failing key, its line and column and the
// reason, in the texts clients see; writing builds a Boost.JSON value in declared order, or the JSON
// text directly in the same order.
//
// Member kinds: std::optional<T> reads absent and null alike as none; std::optional<std::optional<T>>
// keeps three states (absent: outer none; null: inner none; a value). A key listed in
// QX_RECORD_DEFAULTS takes its type's DefaultValue when absent (null is then a wrong type). Every
// other key is required. A default comes from the record's own member initializer when the record
// can be default-constructed, otherwise from DefaultValue of the member's type. A record may also be given as an array
// of its values in key order. Members whose name ends in "_" (a C++ keyword such as template_) drop the "_" in their
// key.

#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"
#include "qx/objects/versions.hpp"

// Declares a record: its members in key order, and its name for "struct Name" in messages.
#define QX_RECORD(Name, Members)                                                                                       \
  BOOST_DESCRIBE_STRUCT(Name, (), Members)                                                                             \
  [[maybe_unused]] constexpr std::string_view record_name(std::type_identity<Name>) { return #Name; }

// A record whose name in messages and as a variant tag differs from its C++ name.
#define QX_RECORD_NAMED(Name, Text, Members)                                                                           \
  BOOST_DESCRIBE_STRUCT(Name, (), Members)                                                                             \
  [[maybe_unused]] constexpr std::string_view record_name(std::type_identity<Name>) { return Text; }

// The keys of a record that take their type's default when absent.
#define QX_RECORD_DEFAULTS(Name, ...)                                                                                  \
  [[maybe_unused]] inline std::span<const std::string_view> record_defaults(std::type_identity<Name>) {                \
    static constexpr std::string_view keys[] = {__VA_ARGS__};                                                          \
    return keys;                                                                                                       \
  }

// The fewest values the array form of a record must hold; positions after it may be left off.
#define QX_RECORD_MIN_LENGTH(Name, N)                                                                                  \
  [[maybe_unused]] constexpr std::size_t record_min_length(std::type_identity<Name>) { return N; }

// A record whose unknown keys are refused ("unknown field ...") instead of skipped.
#define QX_RECORD_DENY_UNKNOWN(Name)                                                                                   \
  [[maybe_unused]] constexpr bool record_denies_unknown(std::type_identity<Name>) { return true; }

namespace qx::objects::dxo {

// The value of a key marked default when it is absent; types without a natural value specialise it.
template <class T> struct DefaultValue {
  static constexpr bool primary = true;
  static T make() requires std::default_initializable<T> { return T{}; }
};
template <> struct DefaultValue<Description> { static Description make(); };
template <> struct DefaultValue<GroupName> { static GroupName make(); };
template <> struct DefaultValue<BasePath> { static BasePath make(); };

} // namespace qx::objects::dxo

namespace qx::objects {
// The texts of versions expressions, table dependencies and triggers, for the readers.
inline Result<TableVersions> parse_text(std::string_view text, std::type_identity<TableVersions>) {
  return parse_versions_expression(text);
}
inline Result<TableDependencyDto> parse_text(std::string_view text, std::type_identity<TableDependencyDto>) {
  return parse_table_dependency_dto(text);
}
inline Result<TableTriggerDto> parse_text(std::string_view text, std::type_identity<TableTriggerDto>) {
  return parse_table_trigger_dto(text);
}
} // namespace qx::objects

namespace qx::objects::dxo {

// ---------------------------------------------------------------------------------------------
// Failures (built out of line: they are the cold path)

ReadError invalid_type(const Node& node, std::string_view expected);
ReadError invalid_value(const Node& node, std::string_view expected);
ReadError custom_error(const Node& node, std::string message);
ReadError missing_field(std::string_view key, Position pos);
ReadError duplicate_field(std::string_view key, Position pos);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> known, Position pos);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> accepted, Position pos);
ReadError invalid_length(std::size_t found, std::string_view expected, Position pos);
// What a record's array form holds at most, in the invalid-length text of an array that goes past it.
inline constexpr std::string_view fewer_elements = "fewer elements in array";
// A record's array form with more values than the record has fields: a syntax error of the body.
ReadError too_many_elements(std::size_t found, Position pos);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_words(std::span<const std::string_view> words);

// The tree as a Boost.JSON value, for fields that keep any JSON.
boost::json::value to_boost_json(const Node& node);

// ---------------------------------------------------------------------------------------------
// Traits

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_three_state : std::false_type {};
template <class T> struct is_three_state<std::optional<std::optional<T>>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_set : std::false_type {};
template <class T, class C, class A> struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T, class H, class E, class A> struct is_set<std::unordered_set<T, H, E, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct is_typed_string : std::false_type {};
template <FixedString N, StringRule R> struct is_typed_string<TypedString<N, R>> : std::true_type {};
template <class T> struct is_typed_int : std::false_type {};
template <FixedString N, class Rep, Rep Min, Rep Max> struct is_typed_int<TypedInt<N, Rep, Min, Max>> : std::true_type {
  using rep = Rep;
};
template <class T> struct is_typed_bool : std::false_type {};
template <FixedString N> struct is_typed_bool<TypedBool<N>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T> struct is_timestamp : std::false_type {};
template <class Tag> struct is_timestamp<TypedTimestamp<Tag>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// Identifiers and tagged references: read by parse from their text form.
template <class T>
concept ParsedText = requires(std::string_view text, const T& value) {
  T::parse(text);
  { value.to_text() } -> std::convertible_to<std::string>;
}
|| requires(std::string_view text, const T& value) {
  T::parse(text);
  { value.json_text() } -> std::convertible_to<std::string>;
}
|| requires(std::string_view text, const T& value) {
  T::parse(text);
  { value.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T> constexpr std::string_view record_name_of() {
  if constexpr (requires { record_name(std::type_identity<T>{}); })
    return record_name(std::type_identity<T>{});
  else
    return "record";
}

template <class T> bool record_key_defaulted(std::string_view key) {
  if constexpr (requires { record_defaults(std::type_identity<T>{}); }) {
    for (std::string_view k : record_defaults(std::type_identity<T>{}))
      if (k == key)
        return true;
  }
  return false;
}

template <class T> constexpr std::size_t record_min_length_of() {
  if constexpr (requires { record_min_length(std::type_identity<T>{}); })
    return record_min_length(std::type_identity<T>{});
  else
    return 0;
}

template <class T> constexpr bool record_unknown_denied() {
  if constexpr (requires { record_denies_unknown(std::type_identity<T>{}); })
    return record_denies_unknown(std::type_identity<T>{});
  else
    return false;
}

template <class T> using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;
template <class T, class D> using member_type = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

template <class D> constexpr std::string_view key_of() {
  std::string_view name = D::name;
  if (!name.empty() && name.back() == '_')
    name.remove_suffix(1);
  return name;
}

namespace detail {
template <class T, std::size_t... I> constexpr auto record_keys(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{key_of<boost::mp11::mp_at_c<members_of<T>, I>>()...};
}
} // namespace detail

// The keys of a record in declared order.
template <class T>
inline constexpr auto
    keys_of = detail::record_keys<T>(std::make_index_sequence<boost::mp11::mp_size<members_of<T>>::value>{});

// The default of the I-th key of a record, when the key is marked default: the type's own
// DefaultValue if it has one, else the record's member initializer, else the type's default.
template <class T, std::size_t I> auto record_default() {
  using D = boost::mp11::mp_at_c<members_of<T>, I>;
  using M = member_type<T, D>;
  std::optional<M> out;
  if (!record_key_defaulted<T>(keys_of<T>[I]))
    return out;
  if constexpr (!requires { DefaultValue<M>::primary; })
    out.emplace(DefaultValue<M>::make());
  else if constexpr (std::default_initializable<T>)
    out.emplace(T{}.*D::pointer);
  else if constexpr (std::default_initializable<M>)
    out.emplace();
  return out;
}

template <Integer T> constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>)
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  else
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
}

// What a value of the type is called when another kind of value is found.
template <class T> std::string expectation() {
  if constexpr (is_optional<T>::value)
    return expectation<typename T::value_type>();
  else if constexpr (std::same_as<T, bool> || is_typed_bool<T>::value)
    return "a boolean";
  else if constexpr (Integer<T>)
    return std::string(integer_name<T>());
  else if constexpr (is_typed_int<T>::value)
    return std::string(integer_name<typename is_typed_int<T>::rep>());
  else if constexpr (is_timestamp<T>::value || std::same_as<T, UtcDateTime>)
    return "i64";
  else if constexpr (std::floating_point<T>)
    return "f64";
  else if constexpr (Described<T>)
    return "struct " + std::string(record_name_of<T>());
  else if constexpr (is_vector<T>::value || is_set<T>::value)
    return "a sequence";
  else if constexpr (is_map<T>::value)
    return "a map";
  else if constexpr (TypedEnum<T>)
    return "enum " + std::string(enum_type_name<T>());
  else
    return "a string";
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T> std::expected<T, ReadError> read(const Node& node);

namespace detail {

// A text: a JSON string, or any YAML scalar written without quotes.
inline const std::string* node_text(const Node& node) {
  if (node.kind == Node::Kind::String || (node.plain && node.kind != Node::Kind::Null))
    return &node.text;
  return nullptr;
}

template <Integer T> std::expected<T, ReadError> read_integer(const Node& node) {
  if (node.kind == Node::Kind::Int) {
    if constexpr (std::is_signed_v<T>) {
      if (node.int_value >= std::numeric_limits<T>::min() && node.int_value <= std::numeric_limits<T>::max())
        return static_cast<T>(node.int_value);
    } else {
      if (node.int_value >= 0 && static_cast<std::uint64_t>(node.int_value) <= std::numeric_limits<T>::max())
        return static_cast<T>(node.int_value);
    }
    return std::unexpected(invalid_value(node, integer_name<T>()));
  }
  if (node.kind == Node::Kind::UInt) {
    if (node.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(node.uint_value);
    return std::unexpected(invalid_value(node, integer_name<T>()));
  }
  return std::unexpected(invalid_type(node, integer_name<T>()));
}

template <class E> std::span<const std::string_view> enum_texts() {
  static const std::vector<std::string_view> texts = [] {
    std::vector<std::string_view> out;
    for (const auto& v : enum_variants<E>()) {
      if (v.json.size == 0)
        out.push_back(v.code);
      for (std::string_view form : v.json.view())
        out.push_back(form);
    }
    return out;
  }();
  return texts;
}

// A text of the enumeration: one of its accepted forms (its codes when it declares none).
template <TypedEnum E> std::optional<E> enum_from_text(std::string_view text) {
  if constexpr (reads_json<E>())
    return from_json_form<E>(text);
  else
    return from_code<E>(text);
}

template <TypedEnum E> std::expected<E, ReadError> read_enum(const Node& node) {
  const std::string* text = node_text(node);
  Position pos = node.pos;
  // The one-key object form: the key names the variant, its value is null.
  if (!text && node.kind == Node::Kind::Object && node.keys.size() == 1 && node.items[0].is_null()) {
    text = &node.keys[0];
    pos = node.key_positions[0];
  }
  if (!text)
    return std::unexpected(invalid_type(node, expectation<E>()));
  if (auto e = enum_from_text<E>(*text))
    return *e;
  return std::unexpected(unknown_variant(*text, enum_texts<E>(), pos));
}

template <class R, class E> std::expected<R, ReadError> checked(const Node& node, std::expected<R, E> value) {
  if (!value)
    return std::unexpected(custom_error(node, value.error().message()));
  return std::move(*value);
}

// A typed text's refusal: a rule's own parser speaks for itself, without the wrapping.
template <class T> std::string typed_string_message(const QxError& error) {
  if (const auto* e = error.get_if<typename T::Error>(); e && e->parse_error())
    return e->parse_error()->message();
  return error.message();
}

template <class K> std::expected<K, ReadError> read_key(const std::string& key, Position pos) {
  Node node;
  node.kind = Node::Kind::String;
  node.text = key;
  node.pos = pos;
  return read<K>(node);
}

template <class M> std::expected<M, ReadError> read_member(const Node& node) {
  if constexpr (is_three_state<M>::value) {
    if (node.is_null())
      return M(std::in_place, std::nullopt);
    auto value = QX_TRY(read<typename M::value_type::value_type>(node));
    return M(std::in_place, std::move(value));
  } else {
    return read<M>(node);
  }
}

template <class T> struct Slots;
template <class T, std::size_t... I> struct Slots<std::pair<T, std::index_sequence<I...>>> {
  using type = std::tuple<std::optional<member_type<T, boost::mp11::mp_at_c<members_of<T>, I>>>...>;
};

template <class T, std::size_t... I> T build_record(auto& slots, std::index_sequence<I...>) {
  return T{std::move(*std::get<I>(slots))...};
}

// What reading each key of a record gave, kept as it was made.
template <class T> struct ReadSlots;
template <class T, std::size_t... I> struct ReadSlots<std::pair<T, std::index_sequence<I...>>> {
  using type =
      std::tuple<std::optional<std::expected<member_type<T, boost::mp11::mp_at_c<members_of<T>, I>>, ReadError>>...>;
};

// Converts to what its function returns, so that emplacing it makes the result in place.
template <class F> struct MadeBy {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }
};
template <class F> MadeBy<F> made_by(F make) { return {std::move(make)}; }

// The record made in place in the result, its members moved once out of their slots.
template <class T, std::size_t... I>
std::expected<T, ReadError> build_record_result(auto& slots, std::index_sequence<I...>) {
  if constexpr (std::is_constructible_v<T, member_type<T, boost::mp11::mp_at_c<members_of<T>, I>>&&...>)
    return std::expected<T, ReadError>(std::in_place, std::move(**std::get<I>(slots))...);
  else
    return T{std::move(**std::get<I>(slots))...};
}

template <class T> std::string length_expectation(std::size_t n) {
  return expectation<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <Described T> std::expected<T, ReadError> read_record(const Node& node) {
  using Ms = members_of<T>;
  constexpr std::size_t N = boost::mp11::mp_size<Ms>::value;
  using Seq = std::make_index_sequence<N>;
  constexpr const auto& keys = keys_of<T>;
  typename ReadSlots<std::pair<T, Seq>>::type slots;
  std::optional<ReadError> failure;

  auto read_slot = [&](std::size_t index, const Node& value) {
    boost::mp11::mp_with_index<N>(index, [&](auto I) {
      using M = member_type<T, boost::mp11::mp_at_c<Ms, I>>;
      auto& slot = std::get<I>(slots);
      slot.emplace(made_by([&] { return read_member<M>(value); }));
      if (!*slot)
        failure.emplace(std::move(*slot).error());
    });
  };

  const bool positional = node.kind == Node::Kind::Array;
  if (node.kind == Node::Kind::Object) {
    std::array<bool, N> seen{};
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      const std::string& key = node.keys[k];
      std::size_t index = 0;
      while (index < N && keys[index] != key)
        ++index;
      if (index == N) {
        if constexpr (record_unknown_denied<T>())
          return std::unexpected(unknown_field(key, keys, node.key_positions[k]));
        continue;
      }
      if (seen[index])
        return std::unexpected(duplicate_field(key, node.key_positions[k]));
      seen[index] = true;
      read_slot(index, node.items[k]);
      if (failure)
        return std::unexpected(std::move(*failure).within_key(key));
    }
  } else if (positional) {
    if (node.items.size() > N)
      return std::unexpected(too_many_elements(node.items.size(), node.items[N].pos));
    if (node.items.size() < record_min_length_of<T>())
      return std::unexpected(invalid_length(node.items.size(), detail::length_expectation<T>(N), node.end));
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      read_slot(i, node.items[i]);
      if (failure)
        return std::unexpected(std::move(*failure).within_index(i));
    }
  } else {
    return std::unexpected(invalid_type(node, expectation<T>()));
  }

  // Absent keys, in declared order: the first required one missing is reported.
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
    using M = member_type<T, boost::mp11::mp_at_c<Ms, I>>;
    auto& slot = std::get<I>(slots);
    if (slot || failure)
      return;
    if (auto value = record_default<T, I>()) {
      slot.emplace(std::move(*value));
    } else if constexpr (is_optional<M>::value) {
      slot.emplace();
    } else {
      if (positional)
        failure.emplace(invalid_length(node.items.size(), detail::length_expectation<T>(N), node.end));
      else
        failure.emplace(missing_field(keys[I], node.end));
    }
  });
  if (failure)
    return std::unexpected(std::move(*failure));
  return build_record_result<T>(slots, Seq{});
}

} // namespace detail

template <class T> std::expected<T, ReadError> read(const Node& node) {
  if constexpr (requires { read_node(node, std::type_identity<T>{}); }) {
    // A type's own reading from the tree, found by argument-dependent lookup.
    return read_node(node, std::type_identity<T>{});
  } else if constexpr (is_optional<T>::value) {
    if (node.is_null())
      return T{};
    auto value = QX_TRY(read<typename T::value_type>(node));
    return std::expected<T, ReadError>(std::in_place, std::in_place, std::move(value));
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return to_boost_json(node);
  } else if constexpr (Described<T>) {
    return detail::read_record<T>(node);
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    if (node.kind != Node::Kind::Array)
      return std::unexpected(invalid_type(node, expectation<T>()));
    T out;
    if constexpr (is_vector<T>::value)
      out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      auto item = read<typename T::value_type>(node.items[i]);
      if (!item)
        return std::unexpected(std::move(item).error().within_index(i));
      if constexpr (is_vector<T>::value)
        out.push_back(std::move(*item));
      else
        out.insert(std::move(*item));
    }
    return out;
  } else if constexpr (is_map<T>::value) {
    if (node.kind != Node::Kind::Object)
      return std::unexpected(invalid_type(node, expectation<T>()));
    T out;
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      auto key = QX_TRY(detail::read_key<typename T::key_type>(node.keys[k], node.key_positions[k]));
      auto value = read<typename T::mapped_type>(node.items[k]);
      if (!value)
        return std::unexpected(std::move(value).error().within_key(node.keys[k]));
      out.insert_or_assign(std::move(key), std::move(*value));
    }
    return out;
  } else if constexpr (TypedEnum<T>) {
    return detail::read_enum<T>(node);
  } else if constexpr (std::same_as<T, bool>) {
    if (node.kind != Node::Kind::Bool)
      return std::unexpected(invalid_type(node, expectation<T>()));
    return node.boolean;
  } else if constexpr (is_typed_bool<T>::value) {
    if (node.kind != Node::Kind::Bool)
      return std::unexpected(invalid_type(node, expectation<T>()));
    return T(node.boolean);
  } else if constexpr (Integer<T>) {
    return detail::read_integer<T>(node);
  } else if constexpr (is_typed_int<T>::value) {
    auto value = QX_TRY(detail::read_integer<typename is_typed_int<T>::rep>(node));
    return detail::checked(node, T::try_from(value));
  } else if constexpr (is_timestamp<T>::value) {
    auto value = QX_TRY(detail::read_integer<std::int64_t>(node));
    auto time = QX_TRY(detail::checked(node, stored_utc_from_millis(value)));
    return T(time);
  } else if constexpr (std::same_as<T, UtcDateTime>) {
    auto value = QX_TRY(detail::read_integer<std::int64_t>(node));
    return detail::checked(node, stored_utc_from_millis(value));
  } else if constexpr (std::floating_point<T>) {
    if (node.kind == Node::Kind::Float)
      return static_cast<T>(node.float_value);
    if (node.kind == Node::Kind::Int)
      return static_cast<T>(node.int_value);
    if (node.kind == Node::Kind::UInt)
      return static_cast<T>(node.uint_value);
    return std::unexpected(invalid_type(node, expectation<T>()));
  } else if constexpr (std::same_as<T, std::string>) {
    if (const std::string* text = detail::node_text(node))
      return *text;
    return std::unexpected(invalid_type(node, expectation<T>()));
  } else if constexpr (is_typed_string<T>::value) {
    const std::string* text = detail::node_text(node);
    if (!text)
      return std::unexpected(invalid_type(node, expectation<T>()));
    auto value = T::try_from(*text);
    if (!value)
      return std::unexpected(custom_error(node, detail::typed_string_message<T>(value.error())));
    return std::move(*value);
  } else if constexpr (requires(std::string_view text) { parse_text(text, std::type_identity<T>{}); }) {
    // Texts with a grammar of their own: versions expressions, table dependencies and triggers.
    const std::string* text = detail::node_text(node);
    if (!text)
      return std::unexpected(invalid_type(node, expectation<T>()));
    return detail::checked(node, parse_text(*text, std::type_identity<T>{}));
  } else if constexpr (ParsedText<T>) {
    const std::string* text = detail::node_text(node);
    if (!text)
      return std::unexpected(invalid_type(node, expectation<T>()));
    return detail::checked(node, T::parse(*text));
  } else {
    // Types with their own JSON reading (types/json.hpp): its failure text is kept.
    auto value = read_json(to_boost_json(node), std::type_identity<T>{});
    if (!value)
      return std::unexpected(custom_error(node, std::move(value).error()));
    return std::move(*value);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T> void write(boost::json::value& out, const T& value);

namespace detail {
template <class K> std::string key_text(const K& key) {
  if constexpr (std::same_as<K, std::string>)
    return key;
  else if constexpr (TypedEnum<K>)
    return std::string(code(key));
  else if constexpr (is_typed_string<K>::value)
    return key.str();
  else if constexpr (requires { key.json_text(); })
    return key.json_text(); // dated ids: their JSON string form
  else if constexpr (requires { key.to_text(); })
    return key.to_text();
  else
    return key.to_string();
}
} // namespace detail

template <class T> void write(boost::json::value& out, const T& value) {
  if constexpr (requires { json_write(out, value); }) {
    // A type's own JSON form, found by argument-dependent lookup.
    json_write(out, value);
  } else if constexpr (is_optional<T>::value) {
    if (value)
      write(out, *value);
    else
      out = nullptr;
  } else if constexpr (std::same_as<T, std::monostate> || std::same_as<T, std::nullptr_t>) {
    out = nullptr;
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = value;
  } else if constexpr (Described<T>) {
    boost::json::object& object = out.emplace_object();
    object.reserve(boost::mp11::mp_size<members_of<T>>::value);
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      boost::json::value item(out.storage());
      write(item, value.*D.pointer);
      object.emplace(key_of<decltype(D)>(), std::move(item));
    });
  } else if constexpr (is_variant<T>::value) {
    // The alternative as a one-key object: its record name, then its fields.
    std::visit(
        [&](const auto& alternative) {
          boost::json::object& object = out.emplace_object();
          boost::json::value item(out.storage());
          write(item, alternative);
          object.emplace(record_name_of<std::remove_cvref_t<decltype(alternative)>>(), std::move(item));
        },
        value);
  } else if constexpr (is_tuple<T>::value) {
    boost::json::array& array = out.emplace_array();
    array.reserve(std::tuple_size_v<T>);
    std::apply([&](const auto&... items) { (write(array.emplace_back(nullptr), items), ...); }, value);
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    boost::json::array& array = out.emplace_array();
    array.reserve(value.size());
    for (const auto& item : value)
      write(array.emplace_back(nullptr), item);
  } else if constexpr (is_map<T>::value) {
    boost::json::object& object = out.emplace_object();
    object.reserve(value.size());
    for (const auto& [k, v] : value) {
      boost::json::value item(out.storage());
      write(item, v);
      object.emplace(detail::key_text(k), std::move(item));
    }
  } else if constexpr (TypedEnum<T>) {
    out.emplace_string().assign(code(value));
  } else if constexpr (std::same_as<T, bool>) {
    out = value;
  } else if constexpr (is_typed_bool<T>::value) {
    out = value.value();
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      out = static_cast<std::int64_t>(value);
    else
      out = static_cast<std::uint64_t>(value);
  } else if constexpr (is_typed_int<T>::value) {
    out = static_cast<std::int64_t>(value.value());
  } else if constexpr (is_timestamp<T>::value) {
    out = value.millis();
  } else if constexpr (std::same_as<T, UtcDateTime>) {
    out = epoch_millis(value);
  } else if constexpr (std::floating_point<T>) {
    out = static_cast<double>(value);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    out.emplace_string().assign(value);
  } else if constexpr (is_typed_string<T>::value) {
    out.emplace_string().assign(value.view());
  } else if constexpr (requires { value.json_text(); }) {
    out.emplace_string().assign(value.json_text()); // dated ids: their JSON string form
  } else if constexpr (requires { value.to_text(); }) {
    out.emplace_string().assign(value.to_text());
  } else if constexpr (requires { std::string(value.to_string()); }) {
    out.emplace_string().assign(value.to_string());
  } else {
    out = boost::json::value_from(value, out.storage());
  }
}

template <class T> boost::json::value to_json(const T& value) {
  boost::json::value out;
  write(out, value);
  return out;
}

// A JSON text written in one pass, compact and byte for byte as Boost.JSON serialises the value that
// write builds: strings are escaped once, straight into one growing buffer.
class JsonText {
public:
  JsonText() { text_.reserve(512); }

  void null() { text_.append("null", 4); }
  void boolean(bool b) {
    if (b)
      text_.append("true", 4);
    else
      text_.append("false", 5);
  }
  template <Integer N> void integer(N n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text_.append(digits, static_cast<std::size_t>(end - digits));
  }
  void number(double d);
  // A quoted, escaped string.
  void string(std::string_view s);
  // A key and its colon.
  void key(std::string_view k) {
    string(k);
    text_ += ':';
  }
  // A key known not to need escaping (a member name).
  void plain_key(std::string_view k) {
    text_ += '"';
    text_.append(k);
    text_.append("\":", 2);
  }
  // Punctuation: brackets and commas.
  void put(char c) { text_ += c; }
  // A value already built as a Boost.JSON value.
  void value(const boost::json::value& v);

  std::string take() && { return std::move(text_); }

private:
  std::string text_;
};

template <class T> void write(JsonText& out, const T& value);

namespace detail {
template <class T> constexpr bool distinct_keys() {
  for (std::size_t i = 0; i < keys_of<T>.size(); ++i)
    for (std::size_t j = i + 1; j < keys_of<T>.size(); ++j)
      if (keys_of<T>[i] == keys_of<T>[j])
        return false;
  return true;
}

// The text of a map key, without a copy when it is already text.
template <class K> decltype(auto) key_view(const K& key) {
  if constexpr (std::same_as<K, std::string>)
    return std::string_view(key);
  else if constexpr (TypedEnum<K>)
    return std::string_view(code(key));
  else if constexpr (is_typed_string<K>::value)
    return std::string_view(key.view());
  else
    return key_text(key);
}
} // namespace detail

// The same choices as write into a value, in the same order: a type's own JSON form first (written
// straight into the text when it has one, else built as a value), then the kinds of the codec.
template <class T> void write(JsonText& out, const T& value) {
  if constexpr (requires { json_write(out, value); }) {
    json_write(out, value);
  } else if constexpr (requires(boost::json::value & v) { json_write(v, value); }) {
    boost::json::value v;
    json_write(v, value);
    out.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (value)
      write(out, *value);
    else
      out.null();
  } else if constexpr (std::same_as<T, std::monostate> || std::same_as<T, std::nullptr_t>) {
    out.null();
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out.value(value);
  } else if constexpr (Described<T>) {
    static_assert(detail::distinct_keys<T>(), "a record's keys must differ from each other");
    out.put('{');
    bool first = true;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      if (!first)
        out.put(',');
      first = false;
      out.plain_key(key_of<decltype(D)>());
      write(out, value.*D.pointer);
    });
    out.put('}');
  } else if constexpr (is_variant<T>::value) {
    std::visit(
        [&](const auto& alternative) {
          out.put('{');
          out.key(record_name_of<std::remove_cvref_t<decltype(alternative)>>());
          write(out, alternative);
          out.put('}');
        },
        value);
  } else if constexpr (is_tuple<T>::value) {
    out.put('[');
    bool first = true;
    std::apply([&](const auto&... items) { ((first ? void() : out.put(','), first = false, write(out, items)), ...); },
               value);
    out.put(']');
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    out.put('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first)
        out.put(',');
      first = false;
      write(out, item);
    }
    out.put(']');
  } else if constexpr (is_map<T>::value) {
    out.put('{');
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first)
        out.put(',');
      first = false;
      out.key(detail::key_view(k));
      write(out, v);
    }
    out.put('}');
  } else if constexpr (TypedEnum<T>) {
    out.string(code(value));
  } else if constexpr (std::same_as<T, bool>) {
    out.boolean(value);
  } else if constexpr (is_typed_bool<T>::value) {
    out.boolean(value.value());
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      out.integer(static_cast<std::int64_t>(value));
    else
      out.integer(static_cast<std::uint64_t>(value));
  } else if constexpr (is_typed_int<T>::value) {
    out.integer(static_cast<std::int64_t>(value.value()));
  } else if constexpr (is_timestamp<T>::value) {
    out.integer(value.millis());
  } else if constexpr (std::same_as<T, UtcDateTime>) {
    out.integer(epoch_millis(value));
  } else if constexpr (std::floating_point<T>) {
    out.number(static_cast<double>(value));
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    out.string(value);
  } else if constexpr (is_typed_string<T>::value) {
    out.string(value.view());
  } else if constexpr (requires { value.json_text(); }) {
    out.string(value.json_text()); // dated ids: their JSON string form
  } else if constexpr (requires { value.to_text(); }) {
    out.string(value.to_text());
  } else if constexpr (requires { std::string(value.to_string()); }) {
    out.string(value.to_string());
  } else {
    out.value(boost::json::value_from(value));
  }
}

template <class T> std::string to_json_text(const T& value) {
  JsonText out;
  write(out, value);
  return std::move(out).take();
}

// The YAML form: the same value as a YAML document.
template <class T> std::string to_yaml(const T& value) { return to_yaml_text(to_json(value)); }

// ---------------------------------------------------------------------------------------------
// Request bodies

// Whether a request's content type is JSON: application/json, or a media type with a +json suffix, in
// any case, with any parameters.
bool is_json_content_type(std::string_view content_type);

template <class T> std::expected<T, ReadError> from_json_text(std::string_view text) {
  auto tree = QX_TRY(parse_json(text));
  return read<T>(tree);
}

template <class T> std::expected<T, ReadError> from_yaml_text(std::string_view text) {
  auto tree = QX_TRY(parse_yaml(text));
  return read<T>(tree);
}

} // namespace qx::objects::dxo
