#pragma once
// The parts from which catalog statements are assembled, per table or view: the relation as source,
// orderings on its columns, and the insert and update targets with their column lists (every column,
// unqualified, in table order).

#include <string_view>

#include "qx/queries/identifiers.hpp"

namespace qx::queries {

// The relation as the statement's source.
template <objects::CatalogForm F> Select& from_relation(Select& s) { return s.from(objects::table_ident<F>()); }

inline Select& order_by(Select& s, objects::CatalogColumn column, Direction direction) {
  return s.order_by(col(column), direction);
}

// INSERT INTO <table> (<every column>); rows follow with values().
template <objects::CatalogForm F> Insert insert_into() {
  Insert i(objects::table_ident<F>());
  i.columns(objects::field_list<F>());
  return i;
}

template <objects::CatalogForm F> Update update_of() { return Update(objects::table_ident<F>()); }
inline Update& set(Update& u, objects::CatalogColumn column, Sql expr) { return u.set(column.name, std::move(expr)); }
inline Update& set(Update& u, objects::CatalogColumn column, SqlValue value) {
  return u.set(column.name, std::move(value));
}

} // namespace qx::queries
