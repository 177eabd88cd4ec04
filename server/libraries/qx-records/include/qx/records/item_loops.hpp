#pragma once
// The one loop by which the services turn a list of items (rows, planned runs, request texts) into
// records: items in order, one record each, and the first failing item ends the loop with its error
// (the records made before it are dropped). Also the loops that add logic of their own: the new
// versions that mark catalog rows deleted (or frozen) and table dependencies.

#include <concepts>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/versions.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

namespace detail {
template <class T> struct ResultValue;
template <class T> struct ResultValue<Result<T>> { using type = T; };
template <class T> struct SkippedValue { using type = T; };
template <class T> struct SkippedValue<std::optional<T>> { using type = T; };
} // namespace detail

// The records of the items, in order; `convert` answers a Result of the record, or of an optional
// record for loops that skip some items (an absent record is left out).
template <std::ranges::input_range Items, class Convert>
auto convert_each(Items&& items, Convert&& convert) -> Result<std::vector<typename detail::SkippedValue<
    typename detail::ResultValue<std::invoke_result_t<Convert&, std::ranges::range_reference_t<Items>>>::type>::type>> {
  using Converted =
      typename detail::ResultValue<std::invoke_result_t<Convert&, std::ranges::range_reference_t<Items>>>::type;
  using Record = typename detail::SkippedValue<Converted>::type;
  std::vector<Record> out;
  if constexpr (std::ranges::sized_range<Items>)
    out.reserve(std::ranges::size(items));
  for (auto&& item : items) {
    auto converted = QX_TRY(convert(item));
    if constexpr (std::same_as<Converted, Record>) {
      out.push_back(std::move(converted));
    } else if (converted) {
      out.push_back(std::move(*converted));
    }
  }
  return out;
}

// The next version of each catalog row: every column copied but a new row id (a function's, a new
// function version id), the status given and the request's time and user.
template <class Row, class Status>
std::vector<Row> next_versions(const std::vector<Row>& current, Status status, AtTime on, UserId by) {
  using Id = decltype(Row::id);
  std::vector<Row> out;
  out.reserve(current.size());
  for (const Row& row : current) {
    Row& version = out.emplace_back(row);
    version.id = Id::new_id();
    version.status = status;
    version.defined_on = on;
    version.defined_by_id = by;
  }
  return out;
}

// New versions of catalog rows that mark them deleted ("D").
std::vector<FunctionDB> deleted_functions(const std::vector<FunctionDB>& current, AtTime on, UserId by);
std::vector<TableDB> deleted_tables(const std::vector<TableDB>& current, AtTime on, UserId by);
std::vector<TriggerDB> deleted_triggers(const std::vector<TriggerDB>& current, AtTime on, UserId by);
std::vector<DependencyDB> deleted_dependencies(const std::vector<DependencyDB>& current, AtTime on, UserId by);

// The table dependencies of a request's texts; the first text that is not a
// [<COLLECTION>/]<TABLE>[@<VERSIONS>] ends the loop with its parse error.
Result<std::vector<TableDependency>> table_dependencies(const std::vector<std::string>& texts);

} // namespace qx::records
