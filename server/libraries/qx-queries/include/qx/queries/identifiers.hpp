#pragma once
// Statement pieces named through the catalog's record forms and the sets of names the queries create
// themselves. A catalog column is named through its record's member (&LogicalFunctionRunDB::status),
// which gives its relation too; a created name through its set's member. Every name is a static text
// and renders as a quoted identifier.

#include <string_view>

#include "qx/queries/statement.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/query_ids.hpp"

namespace qx::queries {

namespace ids = schema::ids;

// The relation of a form, or of the form a record's members name, as a FROM item or join target.
template <objects::CatalogForm F> constexpr std::string_view relation_name() { return objects::table_ident<F>(); }
template <objects::HomedRecord R> constexpr std::string_view relation_name() {
  return objects::table_ident<objects::home_form_t<R>>();
}

template <ids::IdentSet S> constexpr std::string_view name_of(S member) { return ids::text(member); }
constexpr std::string_view name_of(objects::CatalogColumn column) { return column.name; }

// "member"
template <ids::IdentSet S> Sql col(S member) { return Sql::ident(ids::text(member)); }
inline Sql col(objects::CatalogColumn column) { return Sql::ident(column.name); }
// "relation"."column", qualified by the column's own relation.
inline Sql qcol(objects::CatalogColumn column) { return Sql::column(column.relation, column.name); }
// "qualifier"."member": a column of an alias or of a relation that shares the record's columns.
template <ids::IdentSet S> Sql qcol(std::string_view qualifier, S member) {
  return Sql::column(qualifier, ids::text(member));
}
inline Sql qcol(std::string_view qualifier, objects::CatalogColumn column) {
  return Sql::column(qualifier, column.name);
}

} // namespace qx::queries
