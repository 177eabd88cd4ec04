#include "qx/queries/daos/version_resolution.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "qx/database/entity_access.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/key_lists.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/versions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<records::LogicalFunctionRunDB>>>
previous_function_run(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& before) {
  co_return co_await database::fetch_optional_of<records::LogicalFunctionRunDB>(
      db, relations::logical_function_runs.entity, execution_rows::previous_function_run_statement(function, before));
}

asio::awaitable<Result<HeadVersions>> newest_versions_of_tables(CatalogConnection& db,
                                                                std::span<const HeadVersionsRequest> tables,
                                                                const objects::AtTime& at) {
  using Row = records::LogicalTableDataVersionDB;
  const auto& relation = relations::logical_table_data_versions_active;
  HeadVersions out;
  // The deepest ask per table; tables in the order first asked, so that batches are stable.
  std::vector<objects::TableId> order;
  std::unordered_map<objects::TableId, std::int64_t> depth;
  for (const HeadVersionsRequest& request : tables) {
    auto [it, fresh] = depth.try_emplace(request.table_id, request.depth);
    if (fresh)
      order.push_back(request.table_id);
    else
      it->second = std::max(it->second, request.depth);
  }
  if (order.empty())
    co_return out;
  const std::vector<objects::SqlValue> ids = key_values(std::span<const objects::TableId>(order));
  std::vector<std::string> depths;
  depths.reserve(order.size());
  for (const objects::TableId& table : order)
    depths.push_back(std::to_string(depth.at(table)));
  // Each table's newest active versions are walked in the history's index order, newest first, and
  // the walk stops at the table's own deepest ask: a table's cost is what it gives, not its history
  // (at the deepest ask of any table, one asked at HEAD walked past every failed or cancelled version
  // below its newest). Numbered over every active version of the tables instead, the statement was planned as a join of
  // the histories with every run of the catalog, whose runs it then read in full at every execute
  // (0.7-0.8 s among 1,000,000 runs).
  constexpr std::string_view asked = "asked", asked_table = "asked_table_id", asked_depth = "asked_depth";
  Select keys;
  keys.column(Sql("unnest(") + text_array(ids) + ")", asked_table)
      .column(Sql("unnest(") + cast(Sql::value(objects::SqlValue(text_array_literal(depths))), "int8[]") + ")",
              asked_depth);
  Select ranked;
  ranked.columns(relation.columns)
      .column(row_number_rn("table_id", "triggered_on"))
      .from(keys, asked)
      .join(JoinKind::CrossLateral,
            newest_table_data_versions(Sql::column(asked, asked_table), at, Sql::column(asked, asked_depth)),
            relation.name);
  Select select;
  select.with(ranked_name, ranked).columns(relation.columns);
  select_from_ranked(select).order_by(Sql::ident("table_id")).order_by(Sql::ident(rn_column));
  const SqlStatement statement = select.statement();
  // Planned for a thousand tables' keys, the index looked costlier than a parallel scan of every
  // version of the catalog, which then ran (49 ms among 200,000 versions, growing with them; 14 ms by
  // index): the statement goes on the connection's generic plan, read by index.
  QX_CO_TRY(auto rows, co_await database::on_generic_plan_by_index(
                           db, database::fetch_all_of<Row>(db, data_version_entity, statement)));
  // Each table's rows come newest first and without gaps: the k-th is the version k - 1 back from HEAD.
  for (Row& row : rows) {
    std::vector<Row>& newest_first = out[row.table_id];
    if (static_cast<std::int64_t>(newest_first.size()) < depth.at(row.table_id))
      newest_first.push_back(std::move(row));
  }
  co_return out;
}

asio::awaitable<Result<std::unordered_set<objects::TableId>>>
tables_with_versions_at(CatalogConnection& db, std::span<const objects::TableId> tables, const objects::AtTime& at) {
  std::unordered_set<objects::TableId> out;
  if (tables.empty())
    co_return out;
  // One probe of the history's index per table, at the time itself: nothing to read is the usual answer.
  Select select;
  select.distinct()
      .column(Sql::ident("table_id"))
      .from(execution_rows::logical_table_data_versions.name)
      .where(any_of_array(Sql::ident("table_id"), key_values(tables)))
      .where(eq(Sql::ident("triggered_on"), Sql::value(time_value(at))));
  QX_CO_TRY(auto ids,
            co_await database::on_generic_plan_by_index(
                db, database::fetch_scalars_of<objects::TableId>(db, data_version_entity, select.statement())));
  out.insert(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  co_return out;
}

asio::awaitable<Result<std::vector<records::LogicalTableDataVersionPointerDB>>>
data_version_pointers_at(CatalogConnection& db, std::span<const objects::LogicalTableDataVersionId> versions,
                         const objects::AtTime& at) {
  if (versions.empty())
    co_return std::vector<records::LogicalTableDataVersionPointerDB>{};
  // Like the newest versions' read, one statement whose keys are the plan's.
  co_return co_await database::on_generic_plan_by_index(
      db, latest_of_key_list_at(db, history::logical_table_data_version_pointers, versions, at));
}

asio::awaitable<Result<std::vector<records::PhysicalTableDataVersionDBWithFunction>>>
physical_versions_with_function(CatalogConnection& db, std::span<const objects::PhysicalTableDataVersionId> versions) {
  if (versions.empty())
    co_return std::vector<records::PhysicalTableDataVersionDBWithFunction>{};
  const auto& relation = execution_rows::physical_table_data_versions_with_function;
  Select prepared;
  prepared.columns(relation.columns).from(relation.name);
  prepared.order_by(Sql::ident("triggered_on"), Direction::Desc);
  co_return co_await select_by_key_list(db, relation, prepared, versions);
}

} // namespace qx::queries
