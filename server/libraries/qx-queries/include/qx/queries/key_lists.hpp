#pragma once
// Statements over long lists of keys. Most take the whole list in one statement, the keys bound as
// one text array, so that the statement's text (and so its prepared plan) is the same for every
// length of list. The historic lookups by another column than the entity's key stay one statement per
// chunk, since the chunks decide the order of their rows, but each reads only what its keys reach.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/entity_access.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/versions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// historic_select_by_ids for keys of another column than the entity's own key (the tables or the
// dependencies of functions): the same statements, one per chunk, and so the same rows in the same
// order, each a historic_select of its chunk; all of them in one round trip.
template <class R, class K>
Result<std::vector<SqlStatement>>
historic_select_by_column_ids_statements(const Versioned<R>& v, std::span<const K> keys, const objects::AtTime& at,
                                         const std::optional<Sql>& extra) {
  warn_chunked_query(v.history.entity, keys.size());
  std::vector<SqlStatement> statements;
  for (std::span<const K> chunk : chunks_of(keys)) {
    auto condition = QX_TRY(any_key_condition(v.history, chunk));
    statements.push_back(historic_select(v, std::move(condition), at, extra).statement());
  }
  return statements;
}

template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>>
historic_select_by_column_ids(database::DomainConnection<Domain>& db, const Versioned<R>& v, std::span<const K> keys,
                              const objects::AtTime& at, const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto statements, historic_select_by_column_ids_statements(v, keys, at, extra));
  co_return co_await records_of_chunks<R>(db, v.history.entity, std::span<const SqlStatement>(statements));
}

// latest_of_each_at in one statement whatever the number of keys: the newest row of each key at the
// time, in the history's order.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>> latest_of_key_list_at(database::DomainConnection<Domain>& db,
                                                              const KeyedHistory<R>& h, std::span<const K> keys,
                                                              const objects::AtTime& at) {
  warn_chunked_query(h.source.entity, keys.size());
  if (keys.empty())
    co_return std::vector<R>{};
  Select select;
  select
      .with(ranked_name, ranked_select(h.source, h.key_column, h.time_column, at,
                                       any_of_array(Sql::ident(h.key_column), key_values(keys))))
      .columns(h.source.columns);
  select_from_ranked(select).where(expr_eq_int(Sql::ident(rn_column), 1));
  select.order_by(Sql::ident(h.order_column), h.order);
  const SqlStatement statement = select.statement();
  co_return co_await database::fetch_all_of<R>(db, h.source.entity, statement);
}

// chunked_select in one statement: the prepared SELECT of the rows whose column of the key type holds
// one of the keys.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>> select_by_key_list(database::DomainConnection<Domain>& db,
                                                           const Relation<R>& relation, const Select& prepared,
                                                           std::span<const K> keys) {
  warn_chunked_query(relation.entity, keys.size());
  if (keys.empty())
    co_return std::vector<R>{};
  QX_CO_TRY(auto column, (key_column_of<R, K>(relation)));
  Select select = prepared;
  select.where(any_of_array(Sql::ident(column), key_values(keys)));
  const SqlStatement statement = select.statement();
  co_return co_await database::fetch_all_of<R>(db, relation.entity, statement);
}

// chunked_update in one statement: the prepared UPDATE of the rows whose column of the key type holds
// one of the keys; the rows affected.
template <class R, class Domain, class K>
asio::awaitable<Result<std::uint64_t>> update_by_key_list(database::DomainConnection<Domain>& db,
                                                          const Relation<R>& relation, const Update& prepared,
                                                          std::span<const K> keys) {
  warn_chunked_query(relation.entity, keys.size());
  if (keys.empty())
    co_return std::uint64_t{0};
  QX_CO_TRY(auto column, (key_column_of<R, K>(relation)));
  Update update = prepared;
  update.where(any_of_array(Sql::ident(column), key_values(keys)));
  QX_CO_TRY(auto statement, update.statement());
  co_return co_await database::execute_of(db, relation.entity, statement);
}

} // namespace qx::queries
