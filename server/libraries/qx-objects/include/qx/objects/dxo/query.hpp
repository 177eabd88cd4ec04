#pragma once
// Records read from a URL query string or from the named segments of a route's path. Keys a record
// does not name are skipped; a single-valued key given twice is refused; a list key (std::vector)
// takes one value per occurrence, in order. Scalars are read exactly: no trimming, no case folding.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/dxo/codec.hpp"

namespace qx::objects::dxo {

// A query string that does not read into its record; the message is the reader's.
struct QueryStringError {
  static constexpr std::string_view type_name = "QueryStringError";
  std::string text;
  std::uint16_t code() const { return 0; }
  std::string message() const { return text; }
};

// A path segment that its type refuses; the message is the type's own.
struct PathError {
  static constexpr std::string_view type_name = "PathError";
  std::string text;
  std::uint16_t code() const { return 0; }
  std::string message() const { return text; }
};

// Key and value pairs in order of appearance, each URL-decoded ("+" is a blank).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query_string(std::string_view query);

// The scalar readings of a query text, with the texts clients see.
std::expected<bool, std::string> query_bool(std::string_view text);
template <Integer T> std::expected<T, std::string> query_integer(std::string_view text);
extern template std::expected<std::int16_t, std::string> query_integer<std::int16_t>(std::string_view);
extern template std::expected<std::int64_t, std::string> query_integer<std::int64_t>(std::string_view);
extern template std::expected<std::uint32_t, std::string> query_integer<std::uint32_t>(std::string_view);
extern template std::expected<std::uint64_t, std::string> query_integer<std::uint64_t>(std::string_view);

inline constexpr std::string_view unsupported_value = "unsupported value";

// One value of a query key or path segment, read by its type.
template <class T> std::expected<T, std::string> read_text_value(std::string_view text) {
  auto own = [](auto result) -> std::expected<T, std::string> {
    if (!result)
      return std::unexpected(result.error().message());
    return std::move(*result);
  };
  if constexpr (is_optional<T>::value) {
    auto value = QX_TRY(read_text_value<typename T::value_type>(text));
    return T(std::move(value));
  } else if constexpr (std::same_as<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::same_as<T, bool>) {
    return query_bool(text);
  } else if constexpr (is_typed_bool<T>::value) {
    auto value = QX_TRY(query_bool(text));
    return T(value);
  } else if constexpr (Integer<T>) {
    return query_integer<T>(text);
  } else if constexpr (is_typed_int<T>::value) {
    auto value = QX_TRY(query_integer<typename is_typed_int<T>::rep>(text));
    return own(T::try_from(value));
  } else if constexpr (is_timestamp<T>::value) {
    auto value = QX_TRY(query_integer<std::int64_t>(text));
    auto at = T::from_millis(value);
    if (!at)
      return std::unexpected(std::string("Invalid timestamp"));
    return *at;
  } else if constexpr (TypedEnum<T>) {
    if (auto e = detail::enum_from_text<T>(text))
      return *e;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected {}", text, expected_words(detail::enum_texts<T>())));
  } else if constexpr (is_typed_string<T>::value) {
    auto value = T::try_from(text);
    if (!value)
      return std::unexpected(detail::typed_string_message<T>(value.error()));
    return std::move(*value);
  } else {
    return own(T::parse(text));
  }
}

namespace detail {

// How a reading takes what the generic rules leave open.
struct NamedReading {
  // A single-valued key given twice: a duplicate field (forms and some routes) or an unsupported value.
  bool repeat_is_duplicate = false;
  // A single-valued key given once with an empty value is as if it were not given (metrics queries).
  bool empty_is_absent = false;
};

// Reads a record from named values; a name may occur several times.
template <Described T>
std::expected<T, std::string> read_named(std::span<const std::pair<std::string, std::string>> pairs,
                                         NamedReading how = {}) {
  using Ms = members_of<T>;
  constexpr std::size_t N = boost::mp11::mp_size<Ms>::value;
  constexpr const auto& keys = keys_of<T>;
  typename Slots<std::pair<T, std::make_index_sequence<N>>>::type slots;
  std::optional<std::string> failure;

  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
    if (failure)
      return;
    using M = member_type<T, boost::mp11::mp_at_c<Ms, I>>;
    auto& slot = std::get<I>(slots);
    std::vector<std::string_view> values;
    for (const auto& [key, value] : pairs)
      if (key == keys[I])
        values.push_back(value);
    if constexpr (is_vector<M>::value) {
      if (!values.empty()) {
        M list;
        for (std::string_view text : values) {
          auto item = read_text_value<typename M::value_type>(text);
          if (!item) {
            failure = std::move(item).error();
            return;
          }
          list.push_back(std::move(*item));
        }
        slot.emplace(std::move(list));
        return;
      }
    } else {
      if (values.size() > 1) {
        failure =
            how.repeat_is_duplicate ? fmt::format("duplicate field `{}`", keys[I]) : std::string(unsupported_value);
        return;
      }
      if (values.size() == 1 && !(how.empty_is_absent && values.front().empty())) {
        auto value = read_text_value<M>(values.front());
        if (!value)
          failure = std::move(value).error();
        else
          slot.emplace(std::move(*value));
        return;
      }
    }
    // Absent.
    if constexpr (is_optional<M>::value) {
      slot.emplace();
    } else {
      if (auto value = record_default<T, I>()) {
        slot.emplace(std::move(*value));
        return;
      }
      if constexpr (is_vector<M>::value)
        slot.emplace();
      else
        failure = fmt::format("missing field `{}`", keys[I]);
    }
  });
  if (failure)
    return std::unexpected(std::move(*failure));
  return build_record<T>(slots, std::make_index_sequence<N>{});
}

} // namespace detail

// A repeated single-valued key is an unsupported value, or a duplicate field where the route says so.
template <Described T> Result<T> read_query(const QueryPairs& pairs, bool repeat_is_duplicate = false) {
  auto value = detail::read_named<T>(pairs, {.repeat_is_duplicate = repeat_is_duplicate});
  if (!value)
    return fail(QueryStringError{std::move(value).error()});
  return std::move(*value);
}

template <Described T> Result<T> read_query(std::string_view query, bool repeat_is_duplicate = false) {
  return read_query<T>(parse_query_string(query), repeat_is_duplicate);
}

// The metrics routes' own reading: a single empty value leaves its field absent.
template <Described T> Result<T> read_metrics_query(std::string_view query) {
  auto value = detail::read_named<T>(parse_query_string(query), {.empty_is_absent = true});
  if (!value)
    return fail(QueryStringError{std::move(value).error()});
  return std::move(*value);
}

// A path record from the route's named segments (already URL-decoded by the router).
template <Described T> Result<T> read_path(std::span<const std::pair<std::string, std::string>> segments) {
  auto value = detail::read_named<T>(segments);
  if (!value)
    return fail(PathError{std::move(value).error()});
  return std::move(*value);
}

// A body that does not read as its URL-encoded form.
struct FormError {
  static constexpr std::string_view type_name = "FormError";
  std::string text;
  std::uint16_t code() const { return 0; }
  std::string message() const { return text; }
};

bool is_form_content_type(std::string_view content_type);

// A URL-encoded form body: the content type first, then the fields.
template <Described T> Result<T> read_form_body(std::string_view content_type, std::string_view body) {
  if (!is_form_content_type(content_type))
    return fail(FormError{"Form requests must have `Content-Type: application/x-www-form-urlencoded`"});
  auto value = detail::read_named<T>(parse_query_string(body), {.repeat_is_duplicate = true});
  if (!value)
    return fail(FormError{std::move(value).error()});
  return std::move(*value);
}

} // namespace qx::objects::dxo
