/*
 * Turns one column of a row into a cursor text and reads an optional project name back from one.
 * The column name is first checked against the listing's array of cursor columns, then matched at
 * run time against the row type's Boost.Describe member names, and the member found goes to an
 * overload chosen by its type. Two kinds of nothing stay apart on this path: an empty optional
 * means the column carries no cursor here, while the text "~" means the row's value is absent. The
 * arrays at the end hold the allowed names, so a name must be spelled the same there and in the
 * described record.
 */
#pragma once
// The cursor texts of listed rows: the text of a row's value in the column a list is ordered by,
// for the columns of each listing that can carry one.

#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/optional_text.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"

namespace qx::objects {

namespace detail {
// A time: epoch milliseconds, as the list parameters read a cursor back.
template <class Clock, class Duration>
std::string cursor_value_text(const std::chrono::time_point<Clock, Duration>& value) {
  // Rounds down rather than towards zero, so times before 1970 keep their order: -1.5 ms becomes
  // "-2". Anything finer than a millisecond is lost, so 1500 and 1999 microseconds both give "1".
  return std::to_string(std::chrono::floor<std::chrono::milliseconds>(value).time_since_epoch().count());
}
// The first branch that fits decides, so their order is part of the format. A type with both
// text() and to_string() uses text() if it also has a key. The bool test must precede the integral
// one, because bool is integral too and would otherwise be written as "1" or "0". A type that fits
// no branch and has no to_string() does not compile.
template <class T> std::string cursor_value_text(const T& value) {
  if constexpr (TypedEnum<T>)
    return std::string(code(value));
  else if constexpr (requires {
                       T::key;
                       { value.text() } -> std::convertible_to<std::string_view>;
                     })
    return std::string(value.text()); // dated ids keep their zero padding
  else if constexpr (requires {
                       { value.to_text() } -> std::convertible_to<std::string>;
                     })
    return value.to_text();
  else if constexpr (requires {
                       { value.str() } -> std::convertible_to<std::string>;
                     })
    return value.str();
  else if constexpr (std::is_same_v<T, std::string>)
    return value;
  else if constexpr (std::is_same_v<T, bool>)
    return value ? "true" : "false";
  else if constexpr (std::is_integral_v<T>)
    return std::to_string(value);
  else
    return std::string(value.to_string());
}
// An optional column: "~" when absent, one more "~" before a text that begins with one.
template <class T> std::string cursor_value_text(const std::optional<T>& value) {
  if (!value)
    return optional_to_text(std::nullopt);
  // The contained type selects the overload. The time overload has to stay declared above this
  // one: argument-dependent lookup does not search this namespace for a standard time type, and an
  // optional time would fall to the general template.
  std::string text = cursor_value_text(*value);
  // With the extra "~", a stored "~" becomes "~~" and cannot be mistaken for an absent value;
  // "abc" is unchanged.
  return optional_to_text(std::string_view(text));
}
} // namespace detail

// The text of the row's value in the column, when the column is one of the listing's cursor
// columns; nothing otherwise.
template <class R>
std::optional<std::string> cursor_text(const R& row, std::string_view column,
                                       std::span<const std::string_view> cursor_columns) {
  // Names are compared whole and with case, so "Name" does not match "name".
  bool listed = false;
  for (auto c : cursor_columns)
    listed = listed || c == column;
  // Stops before the row is looked at, so a public member left out of the array never reaches a
  // cursor.
  if (!listed)
    return std::nullopt;
  std::optional<std::string> out;
  // The body is instantiated for every described public member, not just the listed ones, so each
  // of their types must be convertible by cursor_value_text. Members inherited from a base are not
  // visited, as mod_inherited is not given. The loop cannot be left early; testing out first skips
  // further conversions once a member has matched.
  boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto member) {
    if (!out && column == member.name)
      out = detail::cursor_value_text(row.*member.pointer);
  });
  // Still empty when a listed name has no described member of that name in the row type.
  return out;
}

// A project name carried by a cursor: "" and "~" give none, "~~" loses one "~"; the rest must be a
// valid project name, and a text that is not one fails with the project name's own error.
inline Result<std::optional<ProjectName>> optional_project_name_from_text(std::string_view text) {
  auto inner = optional_from_text(text);
  // Absence is a success holding an empty optional, and is settled before the name is validated,
  // so callers must check both layers.
  if (!inner)
    return std::optional<ProjectName>();
  auto name = QX_TRY(ProjectName::try_from(std::string(*inner)));
  return std::optional<ProjectName>(std::move(name));
}

// The cursor columns of each listing, by its record.
namespace cursor_columns {
// In these arrays the order of names does not affect the lookup. The size must follow the list:
// one too small fails to compile, one too large leaves empty names at the end.
inline constexpr std::array<std::string_view, 3> role = {"id", "name", "description"};
inline constexpr std::array<std::string_view, 3> group = {"id", "name", "description"};
inline constexpr std::array<std::string_view, 3> user_read = {"id", "name", "full_name"};
inline constexpr std::array<std::string_view, 4> project_read = {"id", "name", "description", "base_path"};
inline constexpr std::array<std::string_view, 6> collection_read = {"id",      "name", "description", "collection_type",
                                                                    "project", "group"};
inline constexpr std::array<std::string_view, 4> user_role = {"id", "user", "role", "added_by"};
inline constexpr std::array<std::string_view, 3> permission = {"id", "permission_type", "role"};
inline constexpr std::array<std::string_view, 4> table = {"id", "name", "collection", "function"};
inline constexpr std::array<std::string_view, 10> function = {"id",         "name",       "description", "decorator",
                                                              "connector",  "connection", "defined_on",  "status",
                                                              "collection", "defined_by"};
inline constexpr std::array<std::string_view, 9> execution = {"id",           "collection_id", "triggered_on",
                                                              "trigger_type", "collection",    "function",
                                                              "triggered_by", "project",       "status"};
// Whole-name matching keeps "status" and "physical_status" apart here.
inline constexpr std::array<std::string_view, 17> function_run = {"id",
                                                                  "collection_id",
                                                                  "execution_id",
                                                                  "transaction_id",
                                                                  "function_id",
                                                                  "function_version_id",
                                                                  "triggered_on",
                                                                  "triggered_by_id",
                                                                  "status",
                                                                  "name",
                                                                  "collection",
                                                                  "project",
                                                                  "physical_function_run_id",
                                                                  "started_on",
                                                                  "ended_on",
                                                                  "physical_status",
                                                                  "function_version_patch_id"};
inline constexpr std::array<std::string_view, 16> worker = {"id",
                                                            "collection_id",
                                                            "execution_id",
                                                            "transaction_id",
                                                            "physical_function_run_id",
                                                            "function_version_id",
                                                            "message_status",
                                                            "started_on",
                                                            "ended_on",
                                                            "status",
                                                            "worker_type",
                                                            "logical_function_run_id",
                                                            "collection",
                                                            "function",
                                                            "function_version_patch_id",
                                                            "project"};
// Has no "status", unlike execution, so asking for that column gives no cursor text.
inline constexpr std::array<std::string_view, 7> transaction = {"id",         "triggered_on", "started_on", "ended_on",
                                                                "collection", "triggered_by", "project"};
// Carries "defined_by_id" where the function listing has "defined_by"; neither name works with the
// other's array.
inline constexpr std::array<std::string_view, 7> function_patch = {
    "id", "parent_function_version_id", "function_id", "collection_id", "defined_on", "defined_by_id", "status"};
} // namespace cursor_columns

} // namespace qx::objects
