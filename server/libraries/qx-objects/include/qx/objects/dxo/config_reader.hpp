#pragma once
// Reading configuration records from a configuration tree (the merged layers of files, standard
// input and the command line). The records are those of codec.hpp (QX_RECORD, QX_RECORD_DEFAULTS),
// but the reader is lenient the way configuration readers are: texts such as "yes" or "42" fill
// booleans and integers, numbers fill texts, and enumerations may be written as a one-key table.
// Failures name the full key path: "for key `storage.mounts[0].uri`".

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/tree.hpp"

// Records given only as a table, never as a list of their values.
#define QX_RECORD_TABLE_ONLY(Name)                                                                                     \
  [[maybe_unused]] constexpr bool record_table_only(std::type_identity<Name>) { return true; }

namespace qx::objects::dxo {

// A failure inside the tree, with the path of the failing key.
struct ConfigIssue {
  std::string path;
  std::string message;
  bool missing = false; // a required key absent: path names it
  std::string origin;   // the source of the failing value, when known

  static ConfigIssue invalid_type(const Node& node, std::string_view expected);
  static ConfigIssue invalid_value(const Node& node, std::string_view expected);
  static ConfigIssue plain(std::string message) { return {{}, std::move(message), false, {}}; }

  // Names the value's source unless a value inside it already did.
  ConfigIssue&& from(const Node& node) &&;

  ConfigIssue&& within_key(std::string_view key) &&;
  ConfigIssue&& within_index(std::size_t index) &&;
  std::string text() const;
};

// The failure of reading the configuration; the launcher reports the message and stops.
struct ConfigReadError {
  static constexpr std::string_view type_name = "ConfigReadError";
  std::string text;
  std::uint16_t code() const { return 0; }
  std::string message() const { return text; }
};

template <class T> using ConfigResult = std::expected<T, ConfigIssue>;

// A value used exactly as the source holds it: no conversions between kinds.
template <class T> struct Exact {
  T value{};
  friend bool operator==(const Exact&, const Exact&) = default;
};
ConfigResult<Exact<std::uint64_t>> config_read_value(const Node& node, std::type_identity<Exact<std::uint64_t>>);
template <class T> void json_write(boost::json::value& out, const Exact<T>& value) { write(out, value.value); }

ConfigResult<bool> config_bool(const Node& node);
// A signed integer, with the expectation text of the wanted width when out of range.
ConfigResult<std::int64_t> config_int64(const Node& node);
ConfigResult<std::string> config_text(const Node& node);
// A configuration enumeration: its text, or a table whose only key is the text.
ConfigResult<std::string> config_enum_text(const Node& node, std::string_view enum_name);

template <Integer T> constexpr std::string_view config_integer_expectation() {
  if constexpr (std::same_as<T, std::int64_t>)
    return "an signed 64 bit or less integer";
  else if constexpr (std::same_as<T, std::uint64_t>)
    return "an unsigned 64 bit or less integer";
  else if constexpr (std::same_as<T, std::uint32_t>)
    return "an unsigned 32 bit integer";
  else if constexpr (std::same_as<T, std::uint16_t>)
    return "an unsigned 16 bit integer";
  else if constexpr (std::same_as<T, std::int8_t>)
    return "an signed 8 bit integer";
  else if constexpr (std::same_as<T, std::int32_t>)
    return "an signed 32 bit integer";
  else if constexpr (std::same_as<T, std::int16_t>)
    return "an signed 16 bit integer";
  else
    return "an unsigned 8 bit integer";
}

template <class T> ConfigResult<T> config_read(const Node& node);

namespace detail {

template <class T> constexpr bool config_table_only() {
  if constexpr (requires { record_table_only(std::type_identity<T>{}); })
    return record_table_only(std::type_identity<T>{});
  else
    return false;
}

template <Described T> ConfigResult<T> config_record(const Node& node) {
  using Ms = members_of<T>;
  constexpr std::size_t N = boost::mp11::mp_size<Ms>::value;
  constexpr const auto& keys = keys_of<T>;
  typename Slots<std::pair<T, std::make_index_sequence<N>>>::type slots;
  std::optional<ConfigIssue> failure;

  auto read_slot = [&](std::size_t index, const Node& value) {
    boost::mp11::mp_with_index<N>(index, [&](auto I) {
      using M = member_type<T, boost::mp11::mp_at_c<Ms, I>>;
      auto r = config_read<M>(value);
      if (r)
        std::get<I>(slots).emplace(std::move(*r));
      else
        failure.emplace(std::move(r).error());
    });
  };

  if (node.kind == Node::Kind::Object) {
    std::array<bool, N> seen{};
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      const std::string& key = node.keys[k];
      std::size_t index = 0;
      while (index < N && keys[index] != key)
        ++index;
      if (index == N) {
        if constexpr (record_unknown_denied<T>())
          return std::unexpected(
              ConfigIssue::plain(fmt::format("unknown field `{}`, expected {}", key, expected_words(keys))));
        continue;
      }
      if (seen[index])
        return std::unexpected(ConfigIssue::plain(fmt::format("duplicate field `{}`", key)).from(node.items[k]));
      seen[index] = true;
      read_slot(index, node.items[k]);
      if (failure)
        return std::unexpected(std::move(*failure).from(node.items[k]).within_key(key));
    }
  } else if (node.kind == Node::Kind::Array && !config_table_only<T>()) {
    for (std::size_t i = 0; i < node.items.size() && i < N; ++i) {
      read_slot(i, node.items[i]);
      if (failure)
        return std::unexpected(std::move(*failure).from(node.items[i]).within_key(keys[i]));
    }
  } else {
    return std::unexpected(ConfigIssue::invalid_type(node, expectation<T>()));
  }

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
      failure.emplace(ConfigIssue{std::string(keys[I]), {}, true, {}});
    }
  });
  if (failure)
    return std::unexpected(std::move(*failure));
  T out = build_record<T>(slots, std::make_index_sequence<N>{});
  if constexpr (requires { config_normalize(out); })
    config_normalize(out);
  return out;
}

} // namespace detail

template <class T> ConfigResult<T> config_read(const Node& node) {
  // A type's own reading, found by argument-dependent lookup.
  if constexpr (requires { config_read_value(node, std::type_identity<T>{}); }) {
    return config_read_value(node, std::type_identity<T>{});
  } else if constexpr (is_optional<T>::value) {
    if (node.is_null())
      return T{};
    auto value = QX_TRY(config_read<typename T::value_type>(node));
    return T(std::move(value));
  } else if constexpr (Described<T>) {
    return detail::config_record<T>(node);
  } else if constexpr (is_vector<T>::value) {
    if (node.kind != Node::Kind::Array)
      return std::unexpected(ConfigIssue::invalid_type(node, "a sequence"));
    T out;
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      auto item = config_read<typename T::value_type>(node.items[i]);
      if (!item)
        return std::unexpected(std::move(item).error().from(node.items[i]).within_index(i));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (is_map<T>::value) {
    static_assert(std::same_as<typename T::key_type, std::string>);
    if (node.kind != Node::Kind::Object)
      return std::unexpected(ConfigIssue::invalid_type(node, "a map"));
    T out;
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      auto value = config_read<typename T::mapped_type>(node.items[k]);
      if (!value)
        return std::unexpected(std::move(value).error().from(node.items[k]).within_key(node.keys[k]));
      out.insert_or_assign(node.keys[k], std::move(*value));
    }
    return out;
  } else if constexpr (TypedEnum<T>) {
    auto text = QX_TRY(config_enum_text(node, enum_type_name<T>()));
    if (auto e = from_code<T>(text))
      return *e;
    return std::unexpected(
        ConfigIssue::plain(fmt::format("enum {} does not have variant constructor {}", enum_type_name<T>(), text)));
  } else if constexpr (std::same_as<T, bool>) {
    return config_bool(node);
  } else if constexpr (Integer<T>) {
    if constexpr (std::same_as<T, std::uint64_t>) {
      if (node.kind == Node::Kind::UInt)
        return node.uint_value;
    }
    auto value = QX_TRY(config_int64(node));
    bool fits = value >= 0;
    if constexpr (std::is_signed_v<T>)
      fits = value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
    else if constexpr (sizeof(T) < 8)
      fits = fits && value <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    if (!fits) {
      Node shown;
      shown.kind = Node::Kind::Int;
      shown.int_value = value;
      return std::unexpected(ConfigIssue::invalid_value(shown, config_integer_expectation<T>()));
    }
    return static_cast<T>(value);
  } else if constexpr (std::same_as<T, std::string>) {
    return config_text(node);
  } else {
    static_assert(sizeof(T) == 0, "no configuration reading for this type");
  }
}

// A configuration tree into its record; the failure carries the reader's full message.
template <class T> Result<T> read_config(const Node& tree) {
  auto value = config_read<T>(tree);
  if (!value)
    return fail(ConfigReadError{value.error().text()});
  return std::move(*value);
}

} // namespace qx::objects::dxo
