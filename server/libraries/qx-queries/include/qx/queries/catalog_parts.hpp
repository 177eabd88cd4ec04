#pragma once
// The parts from which catalog statements are assembled, per table or view: its full column set
// (unqualified, in table order), the relation as source, orderings on its columns, and the insert and
// update targets with their column lists.

#include <string_view>

#include "qx/queries/identifiers.hpp"

namespace qx::queries {

// Appends every column of the relation to the select list.
template <objects::CatalogForm F> Select& select_all(Select& s) { return s.columns(objects::field_list<F>()); }
// The query-side sets: members 1..n.
template <ids::IdentSet S> Select& select_all(Select& s) {
  for (std::size_t i = 1; i < ids::member_count<S>(); ++i)
    s.column(col(static_cast<S>(i)));
  return s;
}

template <NamedMember M> Select& from_relation(Select& s) { return s.from(relation_name<M>()); }

// SELECT <every column> FROM <relation>.
template <objects::CatalogForm F> Select select_from() {
  Select s;
  select_all<F>(s);
  return s.from(objects::table_ident<F>());
}
// The column set of one relation read from another with the same columns (a current table or view
// given by name).
template <objects::CatalogForm F> Select select_from(std::string_view relation) {
  Select s;
  select_all<F>(s);
  return s.from(relation);
}

template <NamedMember M> Select& order_by(Select& s, M column, Direction direction) {
  return s.order_by(col(column), direction);
}

// INSERT INTO <table> (<every column>); rows follow with values().
template <objects::CatalogForm F> Insert insert_into() {
  Insert i(objects::table_ident<F>());
  i.columns(objects::field_list<F>());
  return i;
}

template <objects::CatalogForm F> Update update_of() { return Update(objects::table_ident<F>()); }
template <objects::CatalogForm F> Update& set(Update& u, F column, Sql expr) {
  return u.set(objects::ident(column), std::move(expr));
}
template <objects::CatalogForm F> Update& set(Update& u, F column, SqlValue value) {
  return u.set(objects::ident(column), std::move(value));
}

} // namespace qx::queries
