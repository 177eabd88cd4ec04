#pragma once
// Conditions that select rows by a typed key. The caller never names the column: a relation maps
// each value type to the first of its columns that holds values of that type, and the condition is
// that column equal to the key, the key bound as a parameter.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/database/row.hpp"
#include "qx/objects/lists/value_type.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/statement_error.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace detail {
template <class R> using described = boost::describe::describe_members<R, boost::describe::mod_public>;
// A nullable column holds values of the type inside the optional.
template <class T> struct ValueOf { using type = T; };
template <class T> struct ValueOf<std::optional<T>> { using type = T; };
template <class T> using value_of_t = typename ValueOf<T>::type;

// Whether the record's fields, in order, read the form's columns (the form's own record always does).
template <class R, objects::CatalogForm F> constexpr bool fields_match_columns() {
  return std::ranges::equal(objects::detail::record_columns<R>, objects::field_list<F>());
}
} // namespace detail

// A table or view as the statements read it: its name, its columns in table order, the record its
// rows decode into and the entity its failures name. A current table or view shares the columns of
// its history table under its own name.
template <class Record> struct Relation {
  using RecordType = Record;

  std::string_view name;
  std::span<const std::string_view> columns;
  std::string_view entity;

  // The first column whose field holds values of the type, in table order.
  std::optional<std::string_view> column_of(objects::TypeId type) const;
};

// Out of the class so that it is not inline: the relations of the catalog records are instantiated
// once, with their definitions.
template <class Record> std::optional<std::string_view> Relation<Record>::column_of(objects::TypeId type) const {
  std::optional<std::string_view> found;
  std::size_t i = 0;
  boost::mp11::mp_for_each<detail::described<Record>>([&](auto member) {
    using Field = detail::value_of_t<std::remove_cvref_t<decltype(std::declval<Record&>().*member.pointer)>>;
    if (!found && objects::type_id_of<Field>() == type)
      found = columns[i];
    ++i;
  });
  return found;
}

// The relation of a record form read into a record whose fields are the form's columns, in order.
template <class Record, objects::CatalogForm Form>
constexpr Relation<Record> relation(std::string_view name = objects::table_ident<Form>()) {
  static_assert(detail::fields_match_columns<Record, Form>(), "the record's fields are not the form's columns");
  return {name, objects::field_list<Form>(), objects::display_name<Form>()};
}

// The full name of a key's type, as failures name it.
template <class T> std::string key_type_name() {
  if constexpr (requires {
                  typename T::Id;
                  typename T::EntityName;
                })
    return "qx_objects::types::basic::tagged::" + std::string(T::type_name);
  else
    return database::ColumnType<T>::path();
}

// A key's value as a statement binds it: identifiers and names as text, enumerations as their code,
// flags as booleans.
template <class T> objects::SqlValue key_sql_value(const T& key) {
  if constexpr (objects::TypedEnum<T>)
    return objects::to_sql_value(key);
  else if constexpr (objects::detail::ListLogicId<T>)
    return objects::SqlValue(std::in_place_type<std::string>, key.text()); // stored zero-padded
  else if constexpr (requires { key.to_sql_value(); })
    return key.to_sql_value();
  else if constexpr (requires { key.to_text(); })
    return objects::SqlValue(std::in_place_type<std::string>, key.to_text());
  else // version expressions, stored in their written form
    return objects::SqlValue(std::in_place_type<std::string>, key.to_string());
}

SqlError type_not_found(std::string type_name, std::string_view relation);

namespace detail {
template <class T> struct IsTagged : std::false_type {};
template <objects::FixedString N, class I, class M> struct IsTagged<objects::Tagged<N, I, M>> : std::true_type {};
} // namespace detail

// The key's column equal to the key. A tagged id-or-name tests the id column or the name column,
// whichever it holds. A type the relation has no column for fails with TypeNotFound, naming the
// key's type with a leading "&".
template <class R, class T> std::expected<Sql, SqlError> key_condition(const Relation<R>& relation, const T& key) {
  std::optional<std::string_view> column;
  if constexpr (detail::IsTagged<T>::value)
    column = key.is_id() ? relation.column_of(objects::type_id_of<typename T::Id>())
                         : relation.column_of(objects::type_id_of<typename T::EntityName>());
  else
    column = relation.column_of(objects::type_id_of<T>());
  if (!column)
    return std::unexpected(type_not_found("&" + key_type_name<T>(), relation.name));
  return eq(Sql::ident(*column), Sql::value(key_sql_value(key)));
}

// Both keys' conditions, first key first.
template <class R, class A, class B>
std::expected<Sql, SqlError> all_keys_condition(const Relation<R>& relation, const A& first, const B& second) {
  auto a = key_condition(relation, first);
  if (!a)
    return a;
  auto b = key_condition(relation, second);
  if (!b)
    return b;
  return all_of({std::move(*a), std::move(*b)});
}

// collection_id is one of the collections of the name: the ids read from collections_resolved, the
// relation the views with names take their "collection" column from, joined by collection_id.
Sql collection_ids_named(const objects::CollectionName& name);

// all_keys_condition of a collection and a key of a view with names (the functions' and the tables'),
// whose "collection" is the name of collections_resolved joined by collection_id. A collection given by
// its name also tests collection_id among the ids of that name, which selects the same rows: on the
// name alone, the view's index on (collection_id, name) was read whole, every version of every
// function in the catalog (19 ms among 40,000 versions, growing with them), where with the ids it is
// read only where the collection's rows are.
template <class R, class B>
std::expected<Sql, SqlError> collection_keys_condition(const Relation<R>& relation,
                                                       const objects::CollectionIdName& collection, const B& second) {
  auto keys = all_keys_condition(relation, collection, second);
  if (!keys || collection.is_id())
    return keys;
  return all_of({std::move(*keys), collection_ids_named(*collection.name())});
}

// The keys' values, in list order.
template <class K> std::vector<objects::SqlValue> key_values(std::span<const K> keys) {
  std::vector<objects::SqlValue> out;
  out.reserve(keys.size());
  for (const K& key : keys)
    out.push_back(key_sql_value(key));
  return out;
}

// The column of the relation that holds keys of this type; TypeNotFound names the type with a "&".
template <class R, class K> std::expected<std::string_view, SqlError> key_column_of(const Relation<R>& relation) {
  auto column = relation.column_of(objects::type_id_of<K>());
  if (!column)
    return std::unexpected(type_not_found("&" + key_type_name<K>(), relation.name));
  return *column;
}

// CAST($n AS text[]) holding the values in their bound text form, NULL for none.
Sql text_array(std::span<const objects::SqlValue> values);

// column = ANY(CAST($n AS text[])): the column holds one of the values.
Sql any_of_array(Sql column, std::span<const objects::SqlValue> values);

// SELECT DISTINCT unnest(CAST($n AS text[])) AS column: each key once, as a row. A row read by its key
// through a lateral join on these, behind OFFSET 0, is planned as one look-up of the key's index
// whatever the statistics say.
Select distinct_keys_select(std::span<const objects::SqlValue> values, std::string_view column);

// Any of the keys' conditions; an empty list matches nothing. Keys of one text column are one array
// parameter (column = ANY(...)), which the database plans in the time of one equality, where a
// hundred equalities joined by OR cost milliseconds to plan; the rows are the same. A tagged
// id-or-name list, whose keys may test either column, and keys that are not texts get one equality
// per key in list order.
template <class R, class T>
std::expected<Sql, SqlError> any_key_condition(const Relation<R>& relation, std::span<const T> keys) {
  if constexpr (!detail::IsTagged<T>::value) {
    if (!keys.empty()) {
      auto column = key_column_of<R, T>(relation);
      if (!column)
        return std::unexpected(std::move(column).error());
      const std::vector<objects::SqlValue> values = key_values(keys);
      if (std::ranges::all_of(values,
                              [](const objects::SqlValue& v) { return std::holds_alternative<std::string>(v); }))
        return any_of_array(Sql::ident(*column), values);
    }
  }
  std::vector<Sql> parts;
  parts.reserve(keys.size());
  for (const T& key : keys) {
    auto one = key_condition(relation, key);
    if (!one)
      return one;
    parts.push_back(std::move(*one));
  }
  return any_of(parts);
}

// A state condition of the catalog rows with its columns unqualified, so that it tests the rows of
// whatever source the statement reads (a current view, "ranked", a sub-query).
Sql condition_sql(const schema::Condition& condition);
// The same condition on the columns of the relation (a view or an alias) the statement reads it from,
// whichever table the condition was written for.
Sql condition_sql(const schema::Condition& condition, std::string_view relation);

// A column fixed by the program equal to a value.
template <class T> Sql fixed_key_condition(std::string_view column, const T& key) {
  return eq(Sql::ident(column), Sql::value(key_sql_value(key)));
}

} // namespace qx::queries
