#include "qx/queries/versions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "qx/queries/identifiers.hpp"

namespace qx::queries {

namespace {
using objects::TableVersions;
using objects::Version;

const auto& data_versions = relations::logical_table_data_versions_active;

Sql rn() { return Sql::ident(rn_column); }
Sql total_count() { return Sql::ident(total_count_column); }

// Where a range bound lies in "rn": a fixed id at its own rank (nothing when it is not ranked).
std::expected<Sql, SqlError> range_bound(const Version& version) {
  return std::visit(
      [](const auto& v) -> std::expected<Sql, SqlError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Version::Fixed>) {
          auto id = QX_TRY(key_condition(data_versions, v.id));
          Select sub;
          sub.column(rn()).from(ranked_name).where(std::move(id));
          return sub.sub();
        } else if constexpr (std::is_same_v<V, Version::Head>) {
          return Sql::value(std::int64_t{1 - v.offset});
        } else {
          return expr_binary_int(total_count(), IntOp::Minus, v.offset);
        }
      },
      version.value);
}

std::expected<Sql, SqlError> expression_condition(const TableVersions& versions) {
  return std::visit(
      [](const auto& v) -> std::expected<Sql, SqlError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TableVersions::None>) {
          return expr_eq_int(rn(), 1);
        } else if constexpr (std::is_same_v<V, TableVersions::Single>) {
          return table_data_version_condition(v.version);
        } else if constexpr (std::is_same_v<V, TableVersions::List>) {
          if (v.versions.empty())
            return Sql("1 = 0");
          std::vector<Sql> any;
          for (const Version& version : v.versions) {
            auto one = table_data_version_condition(version);
            if (!one)
              return one;
            any.push_back(std::move(*one));
          }
          return any_of(any);
        } else if constexpr (std::is_same_v<V, TableVersions::Range>) {
          auto left = range_bound(v.from);
          if (!left)
            return left;
          auto right = range_bound(v.to);
          if (!right)
            return right;
          return all_of({le(rn(), *left), ge(rn(), *right)});
        } else {
          return std::unexpected(SqlError::select_versions_new());
        }
      },
      versions.value);
}

// How many of the newest versions an expression can select when it names versions by HEAD only (no
// expression is HEAD): the rows it selects are among them. Nothing for an expression that names an
// id or counts from INITIAL, which needs the whole history.
std::optional<std::int64_t> head_only_depth(const TableVersions& versions) {
  std::int64_t deepest = 1;
  auto head = [&](const Version& version) {
    const auto* h = std::get_if<Version::Head>(&version.value);
    if (h != nullptr)
      deepest = std::max(deepest, 1 - h->offset);
    return h != nullptr;
  };
  if (std::holds_alternative<TableVersions::None>(versions.value))
    return deepest;
  if (const auto* single = std::get_if<TableVersions::Single>(&versions.value))
    return head(single->version) ? std::optional(deepest) : std::nullopt;
  if (const auto* list = std::get_if<TableVersions::List>(&versions.value))
    return std::ranges::all_of(list->versions, head) ? std::optional(deepest) : std::nullopt;
  if (const auto* range = std::get_if<TableVersions::Range>(&versions.value))
    return head(range->from) && head(range->to) ? std::optional(deepest) : std::nullopt;
  return std::nullopt;
}

// The table's active versions at the time: the conditions, unqualified, so that in a subquery they
// read its own relation.
Select& of_table_at(Select& select, Sql table, const objects::AtTime& at) {
  using Ltdv = records::LogicalTableDataVersionDB;
  return select.where(eq(col(&Ltdv::table_id), table)).where(le(col(&Ltdv::triggered_on), Sql::value(time_value(at))));
}

// "ranked" over the table's newest `depth` active versions only. Numbered over the whole history, a
// read of HEAD~2..HEAD cost what the table ever held (0.2-0.3 s among 10,000 versions; 0.15 ms
// walked), where it needs three. It has no "total_count", which only INITIAL asks for.
Select ranked_newest_table_data_versions(const objects::TableId& table_id, const objects::AtTime& at,
                                         std::int64_t depth) {
  using Ltdv = records::LogicalTableDataVersionDB;
  Select body;
  body.columns(data_versions.columns)
      .column(row_number_rn(name_of(&Ltdv::table_id), name_of(&Ltdv::triggered_on)))
      .from(newest_table_data_versions(Sql::value(key_sql_value(table_id)), at, depth), data_versions.name);
  return body;
}

// Whether an expression names versions by id only (one id, or a list of ids): the rows it selects
// are tested one by one, and need no rank.
bool names_ids_only(const TableVersions& versions) {
  auto fixed = [](const Version& version) { return std::holds_alternative<Version::Fixed>(version.value); };
  if (const auto* single = std::get_if<TableVersions::Single>(&versions.value))
    return fixed(single->version);
  if (const auto* list = std::get_if<TableVersions::List>(&versions.value))
    return std::ranges::all_of(list->versions, fixed);
  return false;
}

// The table's active versions at the time without "rn": for an expression of ids only, whose ids
// are then found by key, where numbering the whole history first cost what the table ever held.
Select unranked_table_data_versions(const objects::TableId& table_id, const objects::AtTime& at) {
  Select body;
  body.columns(data_versions.columns).from(data_versions.name);
  return of_table_at(body, Sql::value(key_sql_value(table_id)), at);
}

enum class Rank : std::uint8_t { AsNeeded, Always };

// The ranked versions an expression reads from: the newest few for HEAD only, none numbered for ids
// only (unless the statement reads the rank itself), else the whole history.
Select ranked_under(const objects::TableId& table_id, const objects::AtTime& at, const TableVersions& versions,
                    Rank rank = Rank::AsNeeded) {
  Select outer;
  if (const auto depth = head_only_depth(versions))
    outer.with(ranked_name, ranked_newest_table_data_versions(table_id, at, *depth));
  else if (rank == Rank::AsNeeded && names_ids_only(versions))
    outer.with(ranked_name, unranked_table_data_versions(table_id, at));
  else
    outer.with(ranked_name, ranked_table_data_versions(table_id, at));
  select_from_ranked(outer);
  return outer;
}
} // namespace

objects::SqlValue time_value(const objects::AtTime& at) { return objects::SqlValue(objects::SqlDateTime(at.value())); }

Sql expr_eq_int(Sql expr, std::int64_t n) { return eq(std::move(expr), Sql::value(n)); }

Sql expr_binary_int(Sql expr, IntOp op, std::int64_t n) {
  switch (op) {
  case IntOp::Eq: return eq(std::move(expr), Sql::value(n));
  case IntOp::Le: return le(std::move(expr), Sql::value(n));
  case IntOp::Ge: return ge(std::move(expr), Sql::value(n));
  case IntOp::Minus: return Sql("(") + std::move(expr) + " - " + Sql::value(n) + ")";
  }
  return expr;
}

Sql row_number_rn(std::string_view key_column, std::string_view time_column) {
  return as(Sql("ROW_NUMBER() OVER (PARTITION BY ") + Sql::ident(key_column) + " ORDER BY " + Sql::ident(time_column) +
                " DESC, " + Sql::ident("id") + " DESC)",
            rn_column);
}

Select& select_from_ranked(Select& select) { return select.from(ranked_name); }

std::string VersionResolverError::message() const {
  if (variant == Variant::InvalidRange)
    return "In a range, the left version must be older than the right version.";
  std::string list;
  for (const Version& v : versions)
    list += (list.empty() ? "" : ", ") + v.to_string();
  return "Could not find the following logical table data versions: [" + list + "]";
}

namespace {
Select newest_table_data_versions_unlimited(Sql table, const objects::AtTime& at) {
  using Ltdv = records::LogicalTableDataVersionDB;
  Select newest;
  newest.columns(data_versions.columns).from(data_versions.name);
  of_table_at(newest, std::move(table), at)
      .order_by(col(&Ltdv::triggered_on), Direction::Desc)
      .order_by(col(&Ltdv::id), Direction::Desc);
  return newest;
}
} // namespace

Select newest_table_data_versions(Sql table, const objects::AtTime& at, std::int64_t depth) {
  Select newest = newest_table_data_versions_unlimited(std::move(table), at);
  newest.limit(static_cast<std::uint64_t>(depth));
  return newest;
}

Select newest_table_data_versions(Sql table, const objects::AtTime& at, Sql depth) {
  Select newest = newest_table_data_versions_unlimited(std::move(table), at);
  newest.limit(std::move(depth));
  return newest;
}

Select ranked_table_data_versions(const objects::TableId& table_id, const objects::AtTime& at) {
  using Ltdv = records::LogicalTableDataVersionDB;
  Select body = ranked_select(data_versions, name_of(&Ltdv::table_id), name_of(&Ltdv::triggered_on), at,
                              eq(col(&Ltdv::table_id), Sql::value(key_sql_value(table_id))));
  body.column(as(Sql("COUNT(*) OVER (PARTITION BY ") + col(&Ltdv::table_id) + ")", total_count_column));
  return body;
}

std::expected<Sql, SqlError> table_data_version_condition(const Version& version) {
  return std::visit(
      [](const auto& v) -> std::expected<Sql, SqlError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Version::Fixed>) {
          // The id's column is found like any key's, but the failure names the type without "&".
          auto id = key_condition(data_versions, v.id);
          if (!id)
            return std::unexpected(SqlError::type_not_found(key_type_name<objects::LogicalTableDataVersionId>(),
                                                            std::string(data_versions.name)));
          return id;
        } else if constexpr (std::is_same_v<V, Version::Head>) {
          return expr_eq_int(rn(), 1 - v.offset);
        } else {
          return eq(rn(), expr_binary_int(total_count(), IntOp::Minus, v.offset));
        }
      },
      version.value);
}

std::expected<Sql, SqlError> data_version_range_condition(const TableVersions& versions,
                                                          const std::optional<Sql>& extra) {
  auto condition = expression_condition(versions);
  if (!condition)
    return condition;
  if (!extra)
    return all_of({std::move(*condition)});
  return all_of({std::move(*condition), *extra});
}

std::expected<SqlStatement, SqlError> select_table_data_version_statement(const objects::TableId& table_id,
                                                                          const objects::AtTime& at,
                                                                          const TableVersions& versions,
                                                                          const std::optional<Sql>& extra) {
  auto condition = QX_TRY(data_version_range_condition(versions, extra));
  Select outer = ranked_under(table_id, at, versions);
  outer.columns(data_versions.columns).where(std::move(condition)).limit(1);
  return outer.statement();
}

std::expected<SqlStatement, SqlError> select_table_data_versions_statement(const objects::TableId& table_id,
                                                                           const objects::AtTime& at,
                                                                           const TableVersions& versions,
                                                                           const std::optional<Sql>& extra) {
  auto condition = QX_TRY(data_version_range_condition(versions, extra));
  Select outer = ranked_under(table_id, at, versions);
  outer.columns(data_versions.columns).where(std::move(condition));
  if (std::holds_alternative<TableVersions::Range>(versions.value))
    outer.order_by(rn(), Direction::Desc);
  return outer.statement();
}

namespace {
// The rank of a version given by id, counted from the versions newer than it: 1 and those that come
// before it newest first, which the history's index finds from it onwards. Numbered over the whole
// history, the rank of the version a function saw last (what NEW resolves from) cost what the
// table ever held.
std::expected<SqlStatement, SqlError> fixed_version_rank_statement(const objects::TableId& table_id,
                                                                   const objects::AtTime& at,
                                                                   const Version::Fixed& version) {
  using Ltdv = records::LogicalTableDataVersionDB;
  constexpr std::string_view newer = "newer";
  const std::string_view asked = data_versions.name;
  auto id = QX_TRY(key_condition(data_versions, version.id));
  const Sql table = Sql::value(key_sql_value(table_id));
  auto ordered = [](std::string_view relation) {
    return Sql("(") + Sql::column(relation, name_of(&Ltdv::triggered_on)) + ", " +
           Sql::column(relation, name_of(&Ltdv::id)) + ")";
  };
  Select before;
  before.column(Sql("COUNT(*)")).from(data_versions.name, newer);
  of_table_at(before, table, at).where(ordered(newer) + " > " + ordered(asked));
  Select rank;
  rank.column(Sql("1 + ") + before.sub(), rn_column).from(data_versions.name);
  of_table_at(rank, table, at).where(std::move(id)).limit(1);
  return rank.statement();
}
} // namespace

std::expected<SqlStatement, SqlError> table_data_version_rank_statement(const objects::TableId& table_id,
                                                                        const objects::AtTime& at,
                                                                        const Version& version,
                                                                        const std::optional<Sql>& extra) {
  if (const auto* fixed = std::get_if<Version::Fixed>(&version.value); fixed != nullptr && !extra)
    return fixed_version_rank_statement(table_id, at, *fixed);
  auto condition = QX_TRY(table_data_version_condition(version));
  Select outer = ranked_under(table_id, at, TableVersions{TableVersions::Single{version}}, Rank::Always);
  outer.column(rn()).where(std::move(condition));
  if (extra)
    outer.where(*extra);
  outer.limit(1);
  return outer.statement();
}

} // namespace qx::queries
