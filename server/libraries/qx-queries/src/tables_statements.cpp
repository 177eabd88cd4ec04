/*
 * Builds the SQL that finds tables, their data versions, and the dependencies, triggers and
 * functions in force at a given time. The functions hand back a statement, or a Select that can
 * still be extended; only the last one takes a connection and runs its query. Where a lookup by
 * reference cannot form its key condition, that error is returned instead of a statement.
 */
#include "qx/queries/tables_statements.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace {

constexpr auto table_data_versions_with_names =
    relation<records::PhysicalTableDataVersionDBWithNames, objects::PhysicalTableDataVersionWithNamesColumns>();

// The rows of a history table in force at the time (the newest of each key) that pass the keys and the
// extra condition; only the entities with a version passing the keys are numbered.
template <class R>
Select table_rows_in_force_at(const Relation<R>& history, std::string_view key, const objects::AtTime& at,
                              std::optional<Sql> keys, std::optional<Sql> extra = std::nullopt) {
  std::optional<Sql> entities;
  // Has to read keys before the call below moves them away. Without keys, entities stays empty too
  // and the history is not narrowed.
  if (keys)
    entities = entities_passing_at(history, key, "defined_on", *keys, at);
  // The keys are passed again beside entities because an entity may match only through an older
  // version: a trigger that moved from table A to table B is among the entities for A, yet its row
  // in force names B and must drop out.
  return rows_in_force_at(history, key, std::move(entities), std::move(keys), at, extra);
}

} // namespace

// ---- tables by reference -------------------------------------------------------------------------

Result<SqlStatement> live_current_table(const objects::CollectionIdName& collection,
                                        const objects::TableIdName& table) {
  const auto& tables = versioned::tables_with_names;
  auto keys = QX_TRY(collection_keys_condition(tables.current, collection, table));
  return current_select(tables.current, std::move(keys), condition_sql(schema::tables_with_names_not_deleted()))
      .statement();
}

// Same lookup as live_current_table, but against the history at a time, and cut to one row.
Result<SqlStatement> live_table_at(const objects::CollectionIdName& collection, const objects::TableIdName& table,
                                   const objects::AtTime& at) {
  const auto& tables = versioned::tables_with_names;
  auto keys = QX_TRY(collection_keys_condition(tables.history, collection, table));
  Select select = historic_select(tables, std::move(keys), at, condition_sql(schema::tables_with_names_not_deleted()));
  select.limit(1);
  return select.statement();
}

// Has no limit, unlike live_table_at, since one function version can own several tables.
Result<SqlStatement> system_tables_of_version_at(const objects::FunctionVersionId& version, const objects::AtTime& at) {
  const auto& tables = versioned::tables_with_names;
  auto keys = QX_TRY(key_condition(tables.history, version));
  return historic_select(tables, std::move(keys), at, condition_sql(schema::tables_not_deleted_by_system(true)))
      .statement();
}

Select listable_tables_at(const objects::AtTime& at, const std::optional<objects::CollectionId>& collection) {
  const auto& tables = relations::tables_with_names;
  Select ranked;
  // The time filter applies before the numbering: with versions defined at 10, 20 and 30 and a
  // time of 25, the one at 20 gets rn 1. The id settles ties between equal times.
  ranked.columns(tables.columns)
      .column(Sql("ROW_NUMBER() OVER (PARTITION BY \"table_id\" ORDER BY \"defined_on\" DESC, \"id\" DESC)"), "rn")
      .from(tables.name)
      .where(le(Sql::ident("defined_on"), Sql::value(time_value(at))));
  Select in_force;
  // The subquery takes the relation's own name, so that conditions qualified with that name still
  // resolve. The collection and state tests belong out here, after rn = 1: inside the ranking, a
  // table whose newest version is deleted would reappear through an older one.
  in_force.columns(tables.columns).from(ranked, tables.name).where(eq(Sql::ident("rn"), Sql::integer(1)));
  if (collection)
    in_force.where(eq(Sql::column(tables.name, "collection_id"), Sql::value(key_sql_value(*collection))));
  in_force.where(condition_sql(schema::tables_not_deleted_by_system(false)));
  return in_force;
}

// ---- data ----------------------------------------------------------------------------------------

SqlStatement newest_table_data_version_at(const objects::TriggeredOn& triggered_on, const objects::TableId& table,
                                          bool uncommitted) {
  const auto& data_versions = table_data_versions_with_names;
  constexpr std::string_view pointers = relation_name<objects::LogicalTableDataVersionPointerColumns>();
  constexpr std::string_view logical_versions = relation_name<objects::LogicalTableDataVersionColumns>();
  constexpr std::string_view producer = "producer_lfr";
  constexpr std::string_view inner = "lp_inner";
  const auto text = [](std::string_view value) { return Sql::value(objects::SqlValue(std::string(value))); };

  // The physical version of the newest Bound pointer of the logical version.
  Select current_pointer;
  // Refers to the logical version of the enclosing query, so it works only nested there. With no
  // matching pointer it yields null, the id comparison below fails, and the logical version gets
  // no data row.
  current_pointer.column(Sql::column(inner, "physical_table_data_version_id"))
      .from(pointers, inner)
      .where(eq(Sql::column(inner, "logical_table_data_version_id"), Sql::column(logical_versions, "id")))
      .where(eq(Sql::column(inner, "status"), text("B")))
      .order_by(Sql::column(inner, "set_on"), Direction::Desc)
      .order_by(Sql::column(inner, "id"), Direction::Desc)
      .limit(1);
  // That version's row, when it has data; a statement of its own (OFFSET 0), read by its id.
  Select with_data;
  with_data.all()
      .from(data_versions.name)
      .where(eq(Sql::column(data_versions.name, "id"), current_pointer.sub()))
      .where(eq(Sql::column(data_versions.name, "has_data"), Sql::value(true)))
      .offset(0);

  // The table's logical versions, newest first through the index on (table_id, triggered_on, id),
  // until one stands for a physical version with data. Their times are kept to the microsecond and
  // shown in milliseconds: the time stands for its whole millisecond, so that a version is found at
  // the time it is shown with.
  const auto to_millis = std::chrono::floor<std::chrono::milliseconds>(triggered_on.value());
  // A time of 12.345678 s floors to 12.345 and gives the bound 12.346, which the strict comparison
  // below excludes while still admitting 12.345999.
  const objects::AtTime before(to_millis + std::chrono::milliseconds(1));
  Select select;
  for (std::string_view column : data_versions.columns)
    select.column(Sql::column(data_versions.name, column));
  from_relation<objects::LogicalTableDataVersionColumns>(select);
  // A left join keeps the versions that have no producer run; the status test further down relies
  // on this alias and is added under the same condition.
  if (!uncommitted)
    select.join(JoinKind::Left, "logical_function_runs", producer,
                eq(Sql::column(logical_versions, "producer_logical_function_run_id"), Sql::column(producer, "id")));
  // The inner join drops versions without data before the limit counts: if the version at 30 has
  // none and the one at 20 has some, the one at 20 is returned.
  select.join(JoinKind::InnerLateral, with_data, data_versions.name, Sql::value(true))
      .where(eq(Sql::column(logical_versions, "table_id"), Sql::value(key_sql_value(table))))
      .where(lt(Sql::column(logical_versions, "triggered_on"), Sql::value(time_value(before))));
  if (!uncommitted) {
    const objects::SqlValue committed[] = {objects::SqlValue(std::string("C"))};
    // A null producer id means no run was joined, and such a version passes like one whose run has
    // status C.
    select.where(any_of({is_null(Sql::column(producer, "id")), in_list(Sql::column(producer, "status"), committed)}));
  }
  select.order_by(Sql::column(logical_versions, "triggered_on"), Direction::Desc)
      .order_by(Sql::column(logical_versions, "id"), Direction::Desc)
      .limit(1);
  return select.statement();
}

// ---- what a table's delete reads -----------------------------------------------------------------

SqlStatement active_dependencies_on_table_at(const objects::TableId& table, const objects::AtTime& at) {
  const auto& dependencies = relations::dependencies;
  Sql reads = eq(Sql::ident("table_id"), Sql::value(key_sql_value(table)));
  // The state condition is qualified with ranked_name because it tests the row in force, not older
  // versions.
  return table_rows_in_force_at(dependencies, "dependency_id", at, std::move(reads),
                                condition_sql(schema::dependencies_active(), ranked_name))
      .statement();
}

// Adds no state condition, so the caller has to look at the state of the triggers returned.
SqlStatement triggers_fired_by_table_at(const objects::TableId& table, const objects::AtTime& at) {
  const auto& triggers = relations::triggers;
  Sql fired = eq(Sql::ident("trigger_by_table_id"), Sql::value(key_sql_value(table)));
  return table_rows_in_force_at(triggers, "trigger_id", at, std::move(fired)).statement();
}

Select active_functions_at_select(const objects::AtTime& at) {
  return table_rows_in_force_at(relations::functions, "function_id", at, std::nullopt,
                                condition_sql(schema::functions_active(), ranked_name));
}

// The awaitable starts only when awaited and holds db, functions and at by reference or view, so
// the caller must keep them alive until it completes.
boost::asio::awaitable<Result<std::vector<records::FunctionDB>>>
active_functions_at(database::DomainConnection<database::Apiserver>& db, std::span<const objects::FunctionId> functions,
                    const objects::AtTime& at) {
  const Select prepared = active_functions_at_select(at);
  co_return co_await chunked_select(db, relations::functions, prepared, functions);
}

} // namespace qx::queries
