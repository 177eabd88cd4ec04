#pragma once
// JSON forms of the typed values, and Json<T>: a record kept in a JSON column.
// Writing uses Boost.JSON's value_from; reading goes through read_json, found by argument-dependent
// lookup with a std::type_identity tag, whose failure is a text for the JSON reader to report.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/versions.hpp"

namespace qx::objects {

// A failed JSON reading: the text the JSON reader reports.
using JsonRead = std::string;

template <class T> using JsonResult = std::expected<T, JsonRead>;

namespace detail {
template <class T> JsonResult<T> json_checked(Result<T> value) {
  if (!value)
    return std::unexpected(value.error().display());
  return std::move(*value);
}
} // namespace detail

template <FixedString N, StringRule R>
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const TypedString<N, R>& value) {
  json = value.view();
}
template <FixedString N, class Rep, Rep Min, Rep Max>
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, TypedInt<N, Rep, Min, Max> value) {
  json = static_cast<std::int64_t>(value.value());
}
template <FixedString N> void tag_invoke(boost::json::value_from_tag, boost::json::value& json, TypedBool<N> value) {
  json = value.value();
}

// A JSON string, checked by the type's rule.
template <FixedString N, StringRule R>
JsonResult<TypedString<N, R>> read_json(const boost::json::value& json, std::type_identity<TypedString<N, R>>) {
  if (!json.is_string())
    return std::unexpected(JsonRead("invalid type: expected a string"));
  const boost::json::string& text = json.get_string();
  return detail::json_checked(TypedString<N, R>::try_from(std::string_view(text.data(), text.size())));
}
// A JSON integer that fits the width, checked by the type's bounds.
template <FixedString N, class Rep, Rep Min, Rep Max>
JsonResult<TypedInt<N, Rep, Min, Max>> read_json(const boost::json::value& json,
                                                 std::type_identity<TypedInt<N, Rep, Min, Max>>) {
  std::int64_t number = 0;
  if (json.is_int64()) {
    number = json.get_int64();
  } else if (json.is_uint64()) {
    if (json.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()))
      return std::unexpected(JsonRead("invalid value: integer out of range"));
    number = static_cast<std::int64_t>(json.get_uint64());
  } else {
    return std::unexpected(JsonRead("invalid type: expected an integer"));
  }
  if (number < std::numeric_limits<Rep>::min() || number > std::numeric_limits<Rep>::max())
    return std::unexpected(JsonRead("invalid value: integer out of range"));
  return detail::json_checked(TypedInt<N, Rep, Min, Max>::try_from(static_cast<Rep>(number)));
}
template <FixedString N>
JsonResult<TypedBool<N>> read_json(const boost::json::value& json, std::type_identity<TypedBool<N>>) {
  if (!json.is_bool())
    return std::unexpected(JsonRead("invalid type: expected a boolean"));
  return TypedBool<N>(json.get_bool());
}

// Tagged references, version expressions and table references are JSON strings in their text form.
template <FixedString N, class IdT, class NameT>
void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const Tagged<N, IdT, NameT>& value) {
  json = value.to_string();
}
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const TableVersions& value) {
  json = value.to_string();
}
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const TableDependencyDto& value) {
  json = value.to_string();
}
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& json, const TableTriggerDto& value) {
  json = value.to_string();
}

namespace detail {
template <class T, class Parse> JsonResult<T> read_json_text(const boost::json::value& json, Parse parse) {
  if (!json.is_string())
    return std::unexpected(JsonRead("invalid type: expected a string"));
  const boost::json::string& text = json.get_string();
  return json_checked<T>(parse(std::string_view(text.data(), text.size())));
}
} // namespace detail

template <FixedString N, class IdT, class NameT>
JsonResult<Tagged<N, IdT, NameT>> read_json(const boost::json::value& json, std::type_identity<Tagged<N, IdT, NameT>>) {
  return detail::read_json_text<Tagged<N, IdT, NameT>>(json, &Tagged<N, IdT, NameT>::parse);
}
inline JsonResult<TableVersions> read_json(const boost::json::value& json, std::type_identity<TableVersions>) {
  return detail::read_json_text<TableVersions>(json, &parse_versions_expression);
}
inline JsonResult<TableDependencyDto> read_json(const boost::json::value& json,
                                                std::type_identity<TableDependencyDto>) {
  return detail::read_json_text<TableDependencyDto>(json, &parse_table_dependency_dto);
}
inline JsonResult<TableTriggerDto> read_json(const boost::json::value& json, std::type_identity<TableTriggerDto>) {
  return detail::read_json_text<TableTriggerDto>(json, &parse_table_trigger_dto);
}

template <class T> JsonResult<T> from_json(const boost::json::value& json) {
  return read_json(json, std::type_identity<T>{});
}

// A value of a record type stored in a JSON column.
template <class T> struct Json {
  T value;

  // The column's text.
  std::string to_text() const { return boost::json::serialize(boost::json::value_from(value)); }
  // Reads the column's text back into the wrapped type.
  static JsonResult<Json> from_text(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value json = boost::json::parse(text, ec);
    if (ec)
      return std::unexpected(JsonRead(ec.message()));
    JsonResult<T> value = from_json<T>(json);
    if (!value)
      return std::unexpected(std::move(value).error());
    return Json{std::move(*value)};
  }

  friend bool operator==(const Json&, const Json&) = default;
};

} // namespace qx::objects
