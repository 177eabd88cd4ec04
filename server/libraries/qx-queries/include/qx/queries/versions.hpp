#pragma once
// Rows of history tables picked by rank. "ranked" numbers the rows of each key into "rn" (1 is the
// newest by the time column, ties to the greater id), counting only rows at or before a time. The
// versions of a table's data are selected from it by a version expression: HEAD, INITIAL and steps
// from them, fixed ids, lists and ranges.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/versions.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

namespace asio = boost::asio;

// The name of the common table expression and of its rank column.
inline constexpr std::string_view ranked_name = "ranked";
inline constexpr std::string_view rn_column = "rn";
inline constexpr std::string_view total_count_column = "total_count";

// A time as a statement binds it.
objects::SqlValue time_value(const objects::AtTime& at);

// expr = n and expr <op> n, the integer bound.
Sql expr_eq_int(Sql expr, std::int64_t n);
enum class IntOp : std::uint8_t { Eq, Le, Ge, Minus };
Sql expr_binary_int(Sql expr, IntOp op, std::int64_t n);

// ROW_NUMBER() OVER (PARTITION BY key ORDER BY time DESC, id DESC) AS "rn"
Sql row_number_rn(std::string_view key_column, std::string_view time_column);

// The body of "ranked" over a source: every column of the source, then "rn"; only rows whose time
// column is at or before the time, and that pass the key filter when one is given (first).
template <class R>
Select ranked_select(const Relation<R>& source, std::string_view key_column, std::string_view time_column,
                     const objects::AtTime& at, std::optional<Sql> key_filter = std::nullopt) {
  Select body;
  body.columns(source.columns).column(row_number_rn(key_column, time_column)).from(source.name);
  if (key_filter)
    body.where(std::move(*key_filter));
  body.where(le(Sql::ident(time_column), Sql::value(time_value(at))));
  return body;
}

// key = ANY (ARRAY(SELECT key FROM source WHERE condition AND time <= at)): the entities with a version
// at or before the time that passes the condition. As the key filter of "ranked" it numbers only
// those, where numbering the whole history grows with the catalog; an entity whose version in force
// passes the condition is among them, so testing that version afterwards gives the same rows. The
// keys are read first, once, and then found by the history's index on the key: written as IN, the
// planner joins the whole history (and its names) before it keeps the few entities wanted.
template <class R>
Sql entities_passing_at(const Relation<R>& source, std::string_view key_column, std::string_view time_column,
                        Sql condition, const objects::AtTime& at) {
  Select keyed;
  keyed.column(Sql::ident(key_column))
      .from(source.name)
      .where(std::move(condition))
      .where(le(Sql::ident(time_column), Sql::value(time_value(at))));
  return Sql::ident(key_column) + " = ANY (ARRAY" + keyed.sub() + ")";
}

// Makes "ranked" the statement's source.
Select& select_from_ranked(Select& select);

// ---- data versions of a table ------------------------------------------------------------------

// The failure of resolving version expressions into data versions.
struct VersionResolverError {
  static constexpr std::string_view type_name = "VersionResolverError";
  enum class Variant : std::uint16_t { FixedTableDataVersionsNotFound = 0, InvalidRange = 1 };

  Variant variant;
  std::vector<objects::Version> versions; // the versions not found

  static VersionResolverError not_found(std::vector<objects::Version> versions) {
    return {Variant::FixedTableDataVersionsNotFound, std::move(versions)};
  }
  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

using DataVersionRow = records::LogicalTableDataVersionDB;

// "ranked" over the active data versions of one table at a time, with "total_count", the number of
// that table's versions visible then.
Select ranked_table_data_versions(const objects::TableId& table_id, const objects::AtTime& at);

// The active data versions of the table `table` (a bound id, or a column of an outer statement) at
// the time, newest first, at most `depth` of them: a walk of the history's index that stops there.
Select newest_table_data_versions(Sql table, const objects::AtTime& at, std::int64_t depth);
// The same, at most `depth` of them, an expression (a column of an outer statement as well).
Select newest_table_data_versions(Sql table, const objects::AtTime& at, Sql depth);

// The rows one version selects: a fixed id, HEAD stepped back (rn = 1 - n), INITIAL stepped
// forward (rn = total_count - n).
std::expected<Sql, SqlError> table_data_version_condition(const objects::Version& version);

// The rows a version expression selects, then the extra condition. No version is the newest; a
// range holds its left (older) end to its right (newer) end, both included; NEW cannot be selected.
std::expected<Sql, SqlError> data_version_range_condition(const objects::TableVersions& versions,
                                                          const std::optional<Sql>& extra = std::nullopt);

// The statements of the three operations below, for their text and for running them.
std::expected<SqlStatement, SqlError> select_table_data_version_statement(const objects::TableId& table_id,
                                                                          const objects::AtTime& at,
                                                                          const objects::TableVersions& versions,
                                                                          const std::optional<Sql>& extra);
std::expected<SqlStatement, SqlError> select_table_data_versions_statement(const objects::TableId& table_id,
                                                                           const objects::AtTime& at,
                                                                           const objects::TableVersions& versions,
                                                                           const std::optional<Sql>& extra);
std::expected<SqlStatement, SqlError> table_data_version_rank_statement(const objects::TableId& table_id,
                                                                        const objects::AtTime& at,
                                                                        const objects::Version& version,
                                                                        const std::optional<Sql>& extra);

inline constexpr std::string_view data_version_entity = "Active Logical Table Data Version";

// The first version the expression selects, if any.
template <class Domain>
asio::awaitable<Result<std::optional<DataVersionRow>>>
select_table_data_version(database::DomainConnection<Domain>& db, const objects::TableId& table_id,
                          const objects::AtTime& at, const objects::TableVersions& versions,
                          const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto statement, select_table_data_version_statement(table_id, at, versions, extra));
  co_return co_await database::fetch_optional_of<DataVersionRow>(db, data_version_entity, statement);
}

// Every version the expression selects; a range from its oldest to its newest version.
template <class Domain>
asio::awaitable<Result<std::vector<DataVersionRow>>>
select_table_data_versions(database::DomainConnection<Domain>& db, const objects::TableId& table_id,
                           const objects::AtTime& at, const objects::TableVersions& versions,
                           const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto statement, select_table_data_versions_statement(table_id, at, versions, extra));
  co_return co_await database::fetch_all_of<DataVersionRow>(db, data_version_entity, statement);
}

// The version written as HEAD stepped back; a version that selects nothing is not found.
template <class Domain>
asio::awaitable<Result<objects::Version>>
table_data_version_as_head(database::DomainConnection<Domain>& db, const objects::TableId& table_id,
                           const objects::AtTime& at, const objects::Version& version,
                           const std::optional<Sql>& extra = std::nullopt) {
  QX_CO_TRY(auto statement, table_data_version_rank_statement(table_id, at, version, extra));
  QX_CO_TRY(auto rank, co_await database::fetch_optional_scalar_of<std::int64_t>(db, data_version_entity, statement));
  if (!rank) {
    std::vector<objects::Version> missing{version};
    co_return fail(VersionResolverError::not_found(std::move(missing)));
  }
  co_return objects::Version::head(1 - *rank);
}

// ---- the latest row of each key ----------------------------------------------------------------

// A history table whose keys are filtered inside "ranked".
template <class R> struct KeyedHistory {
  Relation<R> source;
  std::string_view key_column;
  std::string_view time_column;
  std::string_view order_column; // of the outer statement
  Direction order;
};

namespace history {
extern const KeyedHistory<records::FunctionPatchDB> function_patches;
extern const KeyedHistory<records::LogicalTableDataVersionPointerDB> logical_table_data_version_pointers;
extern const KeyedHistory<records::LogicalFunctionRunPointerDB> logical_function_run_pointers;
} // namespace history

// The statement of the latest rows at a time of the given keys (at most MAX_QUERY_PARAMS).
template <class R, class K>
SqlStatement latest_statement(const KeyedHistory<R>& h, std::span<const K> keys, const objects::AtTime& at,
                              const std::optional<Sql>& extra, bool one) {
  std::vector<objects::SqlValue> values;
  values.reserve(keys.size());
  for (const K& key : keys)
    values.push_back(key_sql_value(key));
  Sql filter =
      one ? eq(Sql::ident(h.key_column), Sql::value(values.front())) : in_list(Sql::ident(h.key_column), values);
  Select outer;
  outer.with(ranked_name, ranked_select(h.source, h.key_column, h.time_column, at, std::move(filter)))
      .columns(h.source.columns);
  select_from_ranked(outer).where(expr_eq_int(Sql::ident(rn_column), 1));
  if (extra)
    outer.where(*extra);
  outer.order_by(Sql::ident(h.order_column), h.order);
  if (one)
    outer.limit(1);
  return outer.statement();
}

// The newest row of the key at the time, if any.
template <class R, class Domain, class K>
asio::awaitable<Result<std::optional<R>>> latest_at(database::DomainConnection<Domain>& db, const KeyedHistory<R>& h,
                                                    const K& key, const objects::AtTime& at,
                                                    const std::optional<Sql>& extra = std::nullopt) {
  const SqlStatement statement = latest_statement(h, std::span<const K>(&key, 1), at, extra, true);
  co_return co_await database::fetch_optional_of<R>(db, h.source.entity, statement);
}

// The newest row of each key at the time; keys in chunks, rows chunk after chunk.
template <class R, class Domain, class K>
asio::awaitable<Result<std::vector<R>>>
latest_of_each_at(database::DomainConnection<Domain>& db, const KeyedHistory<R>& h, std::span<const K> keys,
                  const objects::AtTime& at, const std::optional<Sql>& extra = std::nullopt) {
  warn_chunked_query(h.source.entity, keys.size());
  std::vector<R> out;
  for (std::span<const K> chunk : chunks_of(keys)) {
    const SqlStatement statement = latest_statement(h, chunk, at, extra, false);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<R>(db, h.source.entity, statement));
    for (R& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

} // namespace qx::queries
