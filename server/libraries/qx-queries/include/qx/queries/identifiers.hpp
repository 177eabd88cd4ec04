#pragma once
// Statement pieces named through the identifier sets of the catalog: the query-side sets (member 0
// the relation or an ordinary name, then its columns) and the record forms' column sets. Every name
// is a static text and renders as a quoted identifier.

#include <string_view>

#include "qx/queries/statement.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/query_ids.hpp"

namespace qx::queries {

namespace ids = schema::ids;

// The relation of a set (member 0), as a FROM item or join target.
template <ids::IdentSet S> constexpr std::string_view relation_name() { return ids::relation<S>(); }
template <objects::CatalogForm F> constexpr std::string_view relation_name() { return objects::table_ident<F>(); }

template <ids::IdentSet S> constexpr std::string_view name_of(S member) { return ids::text(member); }
template <objects::CatalogForm F> constexpr std::string_view name_of(F member) { return objects::ident(member); }

template <class M>
concept NamedMember = requires(M m) {
  name_of(m);
};

// "member"
template <NamedMember M> Sql col(M member) { return Sql::ident(name_of(member)); }
// "relation"."member", qualified by the member's own relation.
template <ids::IdentSet S> Sql qcol(S member) { return Sql::column(ids::relation<S>(), ids::text(member)); }
template <objects::CatalogForm F> Sql qcol(F member) {
  return Sql::column(objects::table_ident<F>(), objects::ident(member));
}
// "qualifier"."member": a column of an alias or of a relation that shares the set's columns.
template <NamedMember M> Sql qcol(std::string_view qualifier, M member) {
  return Sql::column(qualifier, name_of(member));
}

} // namespace qx::queries
