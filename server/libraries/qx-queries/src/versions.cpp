#include "qx/queries/versions.hpp"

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

Select ranked_under(const objects::TableId& table_id, const objects::AtTime& at) {
  Select outer;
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
  Select outer = ranked_under(table_id, at);
  outer.columns(data_versions.columns).where(std::move(condition)).limit(1);
  return outer.statement();
}

std::expected<SqlStatement, SqlError> select_table_data_versions_statement(const objects::TableId& table_id,
                                                                           const objects::AtTime& at,
                                                                           const TableVersions& versions,
                                                                           const std::optional<Sql>& extra) {
  auto condition = QX_TRY(data_version_range_condition(versions, extra));
  Select outer = ranked_under(table_id, at);
  outer.columns(data_versions.columns).where(std::move(condition));
  if (std::holds_alternative<TableVersions::Range>(versions.value))
    outer.order_by(rn(), Direction::Desc);
  return outer.statement();
}

std::expected<SqlStatement, SqlError> table_data_version_rank_statement(const objects::TableId& table_id,
                                                                        const objects::AtTime& at,
                                                                        const Version& version,
                                                                        const std::optional<Sql>& extra) {
  auto condition = QX_TRY(table_data_version_condition(version));
  Select outer = ranked_under(table_id, at);
  outer.column(rn()).where(std::move(condition));
  if (extra)
    outer.where(*extra);
  outer.limit(1);
  return outer.statement();
}

} // namespace qx::queries
