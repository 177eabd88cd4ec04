#pragma once
// Rows of the catalog by a typed key: live rows (the entity itself), the current version of a
// versioned entity, or the version that was in force at a time. The key's column comes from the
// relation; every value is bound. Lists of keys run in chunks of MAX_QUERY_PARAMS.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/statement.hpp"
#include "qx/queries/versions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// A live relation and the column its rows are listed by, newest first.
template <class R> struct Live {
  Relation<R> relation;
  std::string_view order_column = "id";
};

// A versioned entity: its current relation, its history relation (the same columns), the column
// that holds its stable key, and the column its historic lists are ordered by, descending.
template <class R> struct Versioned {
  Relation<R> current;
  Relation<R> history;
  std::string_view partition;
  std::string_view order_column;
};

namespace live {
extern const Live<records::TransactionDB> transactions;
extern const Live<records::PermissionDB> permissions;
extern const Live<records::RoleDB> roles;
extern const Live<records::UserDB> users;
extern const Live<records::GroupDB> groups;
extern const Live<records::ActiveProjectDB> projects_active;
extern const Live<records::LogicalFunctionRunDB> logical_function_runs;
extern const Live<records::PhysicalFunctionRunDB> physical_function_runs;
} // namespace live

namespace versioned {
// One table by its id (the current and historic one-key lookups).
extern const Versioned<records::TableDB> tables;
extern const Versioned<records::TableDBWithNames> tables_with_names;
extern const Versioned<records::FunctionDBWithNames> functions_with_names;
extern const Versioned<records::DependencyDBWithNames> dependencies_with_names;
} // namespace versioned

// ---- statements ----------------------------------------------------------------------------------

// SELECT columns FROM relation [WHERE condition] ORDER BY order DESC.
template <class R> Select live_select(const Live<R>& live, std::optional<Sql> condition) {
  Select select;
  select.columns(live.relation.columns).from(live.relation.name);
  if (condition)
    select.where(std::move(*condition));
  select.order_by(Sql::ident(live.order_column), Direction::Desc);
  return select;
}

// Live rows whose key column equals the key, newest first.
template <class R, class K> std::expected<SqlStatement, SqlError> live_statement(const Live<R>& live, const K& key) {
  auto condition = QX_TRY(key_condition(live.relation, key));
  return live_select(live, std::move(condition)).statement();
}

// SELECT columns FROM current WHERE keys [AND extra].
template <class R> Select current_select(const Relation<R>& current, Sql keys, const std::optional<Sql>& extra) {
  Select select;
  select.columns(current.columns).from(current.name).where(std::move(keys));
  if (extra)
    select.where(*extra);
  return select;
}

// WITH ranked AS (history at the time [, only the entities]) SELECT columns FROM ranked WHERE rn = 1
// [AND keys] [AND extra]: the rows in force at the time (the newest of each key); the keys and the
// extra condition test the version in force, not older ones.
template <class R>
Select rows_in_force_at(const Relation<R>& history, std::string_view key, std::optional<Sql> entities,
                        std::optional<Sql> keys, const objects::AtTime& at, const std::optional<Sql>& extra) {
  Select select;
  select.with(ranked_name, ranked_select(history, key, "defined_on", at, std::move(entities))).columns(history.columns);
  select_from_ranked(select).where(expr_eq_int(Sql::ident(rn_column), 1));
  if (keys)
    select.where(std::move(*keys));
  if (extra)
    select.where(*extra);
  return select;
}

// The versions in force at the time that pass the keys and the extra condition, newest first. Only
// the entities with a version that passes the keys are numbered (entities_passing_at).
template <class R>
Select historic_select(const Versioned<R>& v, Sql keys, const objects::AtTime& at, const std::optional<Sql>& extra) {
  Sql entities = entities_passing_at(v.history, v.partition, "defined_on", keys, at);
  Select select = rows_in_force_at(v.history, v.partition, std::move(entities), std::move(keys), at, extra);
  select.order_by(Sql::ident(v.order_column), Direction::Desc);
  return select;
}

// historic_select for keys of this type. Keys of the entity's own key column read nothing first: the
// database takes a test of that column into "ranked" by itself.
template <class R, class K>
Select historic_select_for(const Versioned<R>& v, Sql keys, const objects::AtTime& at,
                           const std::optional<Sql>& extra) {
  if constexpr (!detail::IsTagged<K>::value)
    if (v.history.column_of(objects::type_id_of<K>()) == std::optional<std::string_view>(v.partition)) {
      Select select = rows_in_force_at(v.history, v.partition, std::nullopt, std::move(keys), at, extra);
      select.order_by(Sql::ident(v.order_column), Direction::Desc);
      return select;
    }
  return historic_select(v, std::move(keys), at, extra);
}

// ---- live ----------------------------------------------------------------------------------------

// Every row whose key column equals the key, newest first; none is an empty list.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>> live_select_by(database::DomainConnection<Domain>& db, const Live<R>& live,
                                                       const K& key) {
  QX_CO_TRY(auto statement, live_statement(live, key));
  co_return co_await database::fetch_all_of<R>(db, live.relation.entity, statement);
}

// A step of a read by its shared key (the transactions of an execution, by its id): every live row
// under the key, newest first; none is an empty list, not a failure.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>> by_key_step(database::DomainConnection<Domain>& db, const Live<R>& live,
                                                    const K& key) {
  co_return co_await live_select_by(db, live, key);
}

// ---- one key -------------------------------------------------------------------------------------

// The statement over the relation, its failures mapped to the relation's entity.

// The first row; none is the relation's not-found failure.
template <class R, class Domain>
asio::awaitable<Result<R>> fetch_one_of(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                                        const SqlStatement& statement) {
  return database::fetch_one_of<R>(db, relation.entity, statement);
}

// The first row, or nothing.
template <class R, class Domain>
asio::awaitable<Result<std::optional<R>>>
fetch_optional_of(database::DomainConnection<Domain>& db, const Relation<R>& relation, const SqlStatement& statement) {
  return database::fetch_optional_of<R>(db, relation.entity, statement);
}

// Every row.
template <class R, class Domain>
asio::awaitable<Result<std::vector<R>>> fetch_all_of(database::DomainConnection<Domain>& db,
                                                     const Relation<R>& relation, const SqlStatement& statement) {
  return database::fetch_all_of<R>(db, relation.entity, statement);
}

// The page that the list query selects from the relation, narrowed by the caller's own conditions,
// in the page's order.
template <class R, class Domain>
asio::awaitable<Result<std::vector<R>>>
relation_page(database::DomainConnection<Domain>& db, const Relation<R>& relation,
              const objects::ListQueryParams& query, std::span<const objects::ListCondition> own = {}) {
  const SqlStatement statement = query.select(relation.columns, own);
  co_return co_await database::fetch_all_of<R>(db, relation.entity, statement);
}

// The page that the list query selects from the relation by the list's keys (the relations that hold
// what its filters and order read), narrowed by the caller's own conditions, on the one plan the
// connection keeps for it: the page's plan does not depend on its values (the cursor, the filters, the
// limit), and planned for them it would be planned from the row-level-security filter's estimate of
// the rows, far too low, which trades the index walk that stops at the page's end for a sort of
// everything before the cursor. The same estimate, once for each table a key relation joins (a
// two-hundredth of the rows, squared), makes reading both tables whole and sorting what they join look
// cheaper than the walk of the order's index; so the page is read in an index's order wherever one
// gives it (every column the keys filter or order by has an index with the natural id after it).
template <class R, class Domain>
asio::awaitable<Result<std::vector<R>>>
keyed_relation_page(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                    const objects::ListQueryParams& query, const objects::ListKeys& keys,
                    std::span<const objects::ListCondition> own = {},
                    const objects::ListQueryParams::NarrowWriter* narrow = nullptr) {
  const SqlStatement statement = query.select_keyed(keys, relation.columns, own, narrow);
  // Sorts of what a page reads in an index's order stay: a page by a name merges its groups' pages as
  // they come, in the name's order, and stops at the page's end.
  static constexpr database::LocalSetting index_order[] = {
      {"enable_sort", "off"}, {"enable_bitmapscan", "off"}, {"enable_mergejoin", "off"}};
  co_return co_await database::on_generic_plan(
      db, database::with_local_settings(db, index_order, database::fetch_all_of<R>(db, relation.entity, statement)));
}

// The same for a listing whose service narrows it to a few rows (the versions of one table), which the
// page's statement sorts.
template <class R, class Domain>
asio::awaitable<Result<std::vector<R>>>
keyed_sorted_page(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                  const objects::ListQueryParams& query, const objects::ListKeys& keys,
                  std::span<const objects::ListCondition> own) {
  const SqlStatement statement = query.select_keyed(keys, relation.columns, own);
  co_return co_await database::on_generic_plan(db, database::fetch_all_of<R>(db, relation.entity, statement));
}

// The newest row of the relation with the key, by the time column; none is the relation's not-found
// failure.
template <class R, class Domain, class K>
asio::awaitable<Result<R>> newest_row_by_key(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                                             const K& key, std::string_view time_column) {
  QX_CO_TRY(auto condition, key_condition(relation, key));
  Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(std::move(condition))
      .order_by(Sql::ident(time_column), Direction::Desc)
      .limit(1);
  const SqlStatement statement = select.statement();
  co_return co_await database::fetch_one_of<R>(db, relation.entity, statement);
}

// Every column of the rows of the relation whose key column equals the key.
template <class R, class K> Result<SqlStatement> select_by_key(const Relation<R>& relation, const K& key) {
  auto condition = QX_TRY(key_condition(relation, key));
  Select select;
  select.columns(relation.columns).from(relation.name).where(std::move(condition));
  return select.statement();
}

// The row of the relation whose key column equals the key; none is the relation's not-found failure.
template <class R, class Domain, class K>
asio::awaitable<Result<R>> select_one_by(database::DomainConnection<Domain>& db, const Relation<R>& relation,
                                         const K& key) {
  QX_CO_TRY(const SqlStatement statement, select_by_key(relation, key));
  co_return co_await fetch_one_of(db, relation, statement);
}

// The current version of the entity; none is the entity's not-found failure.
template <class R, class Domain, class K>
asio::awaitable<Result<R>> current_select_by(database::DomainConnection<Domain>& db, const Versioned<R>& v,
                                             const K& key, const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto condition, key_condition(v.current, key));
  const SqlStatement statement = current_select(v.current, std::move(condition), extra).statement();
  co_return co_await database::fetch_one_of<R>(db, v.current.entity, statement);
}

// The version in force at the time; an entity whose newest version then fails the extra condition
// is not found, even when an older version would pass.
template <class R, class Domain, class K>
asio::awaitable<Result<R>> historic_select_by(database::DomainConnection<Domain>& db, const Versioned<R>& v,
                                              const K& key, const objects::AtTime& at,
                                              const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto condition, key_condition(v.history, key));
  Select select = historic_select_for<R, K>(v, std::move(condition), at, extra);
  select.limit(1);
  const SqlStatement statement = select.statement();
  co_return co_await database::fetch_one_of<R>(db, v.history.entity, statement);
}

// ---- lists of keys -------------------------------------------------------------------------------

template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>> current_select_by_ids(database::DomainConnection<Domain>& db,
                                                              const Versioned<R>& v, std::span<const K> keys,
                                                              const std::optional<Sql>& extra = std::nullopt) {
  Select prepared;
  prepared.columns(v.current.columns).from(v.current.name);
  if (extra)
    prepared.where(*extra);
  co_return co_await chunked_select(db, v.current, prepared, keys);
}

// The statements of historic_select_by_ids, one per chunk of the keys in their order; a list longer
// than one chunk is logged as such.
template <class R, class K>
std::expected<std::vector<SqlStatement>, SqlError>
historic_select_by_ids_statements(const Versioned<R>& v, std::span<const K> keys, const objects::AtTime& at,
                                  const std::optional<Sql>& extra = std::nullopt) {
  warn_chunked_query(v.history.entity, keys.size());
  std::vector<SqlStatement> out;
  for (std::span<const K> chunk : chunks_of(keys)) {
    auto condition = QX_TRY(any_key_condition(v.history, chunk));
    out.push_back(historic_select_for<R, K>(v, std::move(condition), at, extra).statement());
  }
  return out;
}

// For each entity among the keys, the version in force at the time that the keys and the extra
// condition select; the chunks' statements in one round trip.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>>
historic_select_by_ids(database::DomainConnection<Domain>& db, const Versioned<R>& v, std::span<const K> keys,
                       const objects::AtTime& at, const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto statements, historic_select_by_ids_statements<R, K>(v, keys, at, extra));
  co_return co_await records_of_chunks<R>(db, v.history.entity, std::span<const SqlStatement>(statements));
}

// With a time the historic lookups, without one the current ones.
template <class R, class Domain, class K>
asio::awaitable<Result<R>> select_by_at(database::DomainConnection<Domain>& db, const Versioned<R>& v, const K& key,
                                        const std::optional<objects::AtTime>& at,
                                        const std::optional<Sql>& extra = std::nullopt) {
  if (at)
    co_return co_await historic_select_by(db, v, key, *at, extra);
  co_return co_await current_select_by(db, v, key, extra);
}

template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>>
select_by_ids_at(database::DomainConnection<Domain>& db, const Versioned<R>& v, std::span<const K> keys,
                 const std::optional<objects::AtTime>& at, const std::optional<Sql>& extra = std::nullopt) {
  if (at)
    co_return co_await historic_select_by_ids(db, v, keys, *at, extra);
  co_return co_await current_select_by_ids(db, v, keys, extra);
}

} // namespace qx::queries
