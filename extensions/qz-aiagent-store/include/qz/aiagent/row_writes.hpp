#pragma once
// The writes of whole stored records: an insert of every column of a record, with its values bound
// in member order, and the conflict clauses the store's upserts append to it.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/objects/bindings.hpp"
#include "qx/objects/lists/value_type.hpp"
#include "qx/queries/statement.hpp"
#include "qz/aiagent/records.hpp"

namespace qz::aiagent {

// A field as its bound statement value: times as date-times, the rest as their bindings show them.
template <class T> objects::SqlValue row_value(const T& value) {
  if constexpr (objects::detail::ListTimestamp<T>)
    return objects::SqlValue(value.value());
  else
    return objects::binding_sql_value(value);
}
template <class T> objects::SqlValue row_value(const std::optional<T>& value) {
  if (value)
    return row_value(*value);
  if constexpr (objects::detail::ListTimestamp<T>)
    return objects::SqlValue(objects::SqlNull{objects::SqlKind::DateTime});
  else
    return objects::SqlValue(objects::SqlNull{objects::SqlKind::Text});
}

// INSERT INTO the record's table (every column) VALUES (the record's values).
template <class Dao> Result<objects::SqlStatement> dao_insert(const Dao& row) {
  constexpr auto names = dao_member_names<Dao>();
  std::vector<std::string_view> columns(names.begin() + 1, names.end());
  std::vector<objects::SqlValue> values;
  boost::mp11::mp_for_each<dao_members<Dao>>([&](auto member) { values.push_back(row_value(row.*member.pointer)); });
  qx::queries::Insert insert(DaoKind<Dao>::table);
  insert.columns(columns);
  insert.values(std::move(values));
  return insert.statement();
}

// ON CONFLICT (key) DO UPDATE SET each column to the new row's value.
void append_on_conflict_update(objects::SqlStatement& statement, std::initializer_list<std::string_view> key,
                               std::initializer_list<std::string_view> columns);

} // namespace qz::aiagent
