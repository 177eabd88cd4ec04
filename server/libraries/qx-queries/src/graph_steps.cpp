/*
 * Gathers, step by step, the rows a catalog graph is built from as of one time, then builds the
 * graph. The trigger walk comes first; its triggers and the start function give the list of
 * functions, whose dependencies and output tables are read next. From those rows the map steps
 * collect the remaining tables and functions, and build_graph_step joins it all without a query.
 * The steps share no state beyond what the caller passes along, so the caller should give the same
 * time to each of them, or rows from different moments would meet in one graph.
 */
#include "qx/queries/graph_steps.hpp"

#include <iterator>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "qx/database/batch.hpp"
#include "qx/database/serving.hpp"

#include "qx/queries/key_lists.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/walks.hpp"

namespace qx::queries {

namespace {
using namespace objects;
using records::DependencyDBWithNames;
using records::TableDBWithNames;
using records::TriggerDBWithNames;

// Appends an id the list does not hold yet.
template <class Id> void add_once(std::vector<Id>& list, std::unordered_set<Id>& seen, const Id& id) {
  // `insert` reports true only for an id not seen before, so the list keeps the order of first
  // appearance. The list and its set have to start empty together and be filled only through here,
  // or an id could be listed twice.
  if (seen.insert(id).second)
    list.push_back(id);
}
// The state conditions of the rows the steps read.
Sql trigger_state_condition() { return condition_sql(schema::triggers_active()); }
Sql table_state_condition() { return condition_sql(schema::tables_not_deleted()); }
Sql table_with_names_state_condition() { return condition_sql(schema::tables_active()); }
Sql dependency_state_condition() { return condition_sql(schema::dependencies_with_names_active()); }
Sql active_function_condition() { return condition_sql(schema::functions_active()); }
Sql active_enabled_function_condition() { return condition_sql(schema::active_enabled_functions()); }
} // namespace

asio::awaitable<Result<std::vector<TriggerDBWithNames>>> walk_triggers_step(CatalogConnection& db, const AtTime& at,
                                                                            const FunctionOrTable& start,
                                                                            const RecursionOptions& options,
                                                                            StartFunctions functions) {
  // Both branches pass a span of one element that points into `start`, so `start` has to stay
  // alive until the walk has finished.
  if (const TableId* table = std::get_if<TableId>(&start.start)) {
    const WalkConditions conditions{table_state_condition(), std::nullopt, trigger_state_condition()};
    co_return co_await walk_edges_at_time(db, walks::tables_by_triggers, std::span<const TableId>(table, 1), at,
                                          options, conditions);
  }
  const FunctionId& function = std::get<FunctionId>(start.start);
  // An unset override counts as false. The options have to hold the V1 alternative on this path,
  // since std::get throws on any other.
  const bool override_disabled = std::get<RecursionOptionsV1>(options).override_disabled_trigger.value_or(false);
  WalkConditions conditions{functions == StartFunctions::ActiveEnabled ? active_enabled_function_condition()
                                                                       : active_function_condition(),
                            std::nullopt, trigger_state_condition()};
  // The extra condition asks for an active function but not an enabled one, and is set only when
  // disabled triggers are to be overridden.
  if (override_disabled)
    conditions.extra = active_function_condition();
  co_return co_await walk_edges_at_time(db, walks::functions_by_triggers, std::span<const FunctionId>(&function, 1), at,
                                        options, conditions);
}

asio::awaitable<Result<FunctionId>> start_function_step(CatalogConnection& db, const AtTime& at,
                                                        const FunctionOrTable& start) {
  // A start given as a function is returned without a read, so this step does not show that the
  // function exists at that time; only a start given as a table goes to the database.
  if (const FunctionId* function = std::get_if<FunctionId>(&start.start))
    co_return *function;
  const std::optional<Sql> state = table_state_condition();
  QX_CO_TRY(auto table,
            co_await select_by_at(db, versioned::tables, std::get<TableId>(start.start), std::optional(at), state));
  co_return table.function_id;
}

// Functions come in the order their triggers were walked, with the start last. Triggers of B, C
// and B again with the start A give B, C, A. If a cycle of triggers leads back to A, it keeps its
// earlier place and is not repeated; with no triggers the list is just A.
std::vector<FunctionId> graph_functions_step(const FunctionId& start, const std::vector<TriggerDBWithNames>& triggers) {
  std::vector<FunctionId> out;
  std::unordered_set<FunctionId> seen;
  for (const auto& trigger : triggers)
    add_once(out, seen, trigger.function_id);
  add_once(out, seen, start);
  return out;
}

// The reads of a graph's dependencies, tables and functions below go chunk after chunk of keys with
// the same text: planned for each chunk's keys, the planning took longer than the read (4 ms against
// 0.1 to 3 ms for 100 functions of a 1,000-function graph). They go on the connection's generic plan,
// read by index, in a transaction (an execute's); outside one they are planned as usual.
asio::awaitable<Result<std::vector<TableDBWithNames>>>
graph_output_tables_step(CatalogConnection& db, const AtTime& at, const std::vector<FunctionId>& functions) {
  // Kept in a local because the read is created in one statement and awaited in a later one; a
  // temporary would be gone by the time the read runs.
  const std::optional<Sql> state = table_with_names_state_condition();
  auto read = historic_select_by_column_ids(db, versioned::tables_with_names, std::span<const FunctionId>(functions),
                                            at, state);
  co_return co_await database::on_generic_plan_by_index(db, std::move(read));
}

namespace {
// Takes both vectors by value, so they live in this coroutine's frame. The caller makes the
// coroutine first and awaits it through on_generic_plan_by_index, and the spans passed on must
// still point at live data then.
asio::awaitable<Result<std::vector<database::PgRows>>> rows_of_statements(CatalogConnection& db,
                                                                          std::vector<SqlStatement> statements,
                                                                          std::vector<std::string_view> entities) {
  co_return co_await database::rows_of_batch(db, std::span<const SqlStatement>(statements),
                                             std::span<const std::string_view>(entities));
}
} // namespace

// The dependencies of the functions (each function's, as a historic list lookup of the active ones),
// their outputs as graph_output_tables_step reads them, and the functions themselves: the statements
// of the three in one round trip.
asio::awaitable<Result<DependenciesOutputsAndFunctions>>
graph_dependencies_outputs_and_functions_step(CatalogConnection& db, const AtTime& at,
                                              const std::vector<FunctionId>& functions) {
  const std::span<const FunctionId> keys(functions);
  QX_CO_TRY(auto statements, historic_select_by_column_ids_statements(versioned::dependencies_with_names, keys, at,
                                                                      std::optional(dependency_state_condition())));
  QX_CO_TRY(auto outputs, historic_select_by_column_ids_statements(versioned::tables_with_names, keys, at,
                                                                   std::optional(table_with_names_state_condition())));
  // No state condition, unlike the two reads before it: nothing here filters the functions by
  // status.
  QX_CO_TRY(auto function_rows, historic_select_by_ids_statements(versioned::functions_with_names, keys, at));
  // Noted before the lists are joined, because `statements` grows below and these counts are the
  // only record of where one kind of row ends and the next begins.
  const std::size_t dependency_statements = statements.size(), output_statements = outputs.size();
  // One entity name per statement, in the order the statements are appended below. With 2
  // dependency, 1 output and 3 function statements, the list grows to 2, then 3, then 6 names;
  // resize fills only the new places, so the earlier names stay. Changing the order here means
  // changing it in the inserts and the slices too.
  std::vector<std::string_view> entities(dependency_statements, versioned::dependencies_with_names.history.entity);
  entities.resize(dependency_statements + output_statements, versioned::tables_with_names.history.entity);
  entities.resize(entities.size() + function_rows.size(), versioned::functions_with_names.history.entity);
  statements.insert(statements.end(), std::make_move_iterator(outputs.begin()), std::make_move_iterator(outputs.end()));
  statements.insert(statements.end(), std::make_move_iterator(function_rows.begin()),
                    std::make_move_iterator(function_rows.end()));
  QX_CO_TRY(auto rows, co_await database::on_generic_plan_by_index(
                           db, rows_of_statements(db, std::move(statements), std::move(entities))));
  const std::span<const database::PgRows> all(rows);
  DependenciesOutputsAndFunctions out;
  // Cuts the joined result back into its three parts, which relies on one set of rows per
  // statement in statement order. In the example of 2, 1 and 3 statements these are the sets 0 to
  // 1, then 2, then 3 to 5.
  QX_CO_TRY(out.read.dependencies,
            records_of_rows<DependencyDBWithNames>(all.first(dependency_statements),
                                                   versioned::dependencies_with_names.history.entity));
  QX_CO_TRY(out.read.outputs, records_of_rows<TableDBWithNames>(all.subspan(dependency_statements, output_statements),
                                                                versioned::tables_with_names.history.entity));
  QX_CO_TRY(out.functions,
            records_of_rows<records::FunctionDBWithNames>(all.subspan(dependency_statements + output_statements),
                                                          versioned::functions_with_names.history.entity));
  co_return out;
}

asio::awaitable<Result<TablesMap>> graph_tables_map_step(CatalogConnection& db, const AtTime& at,
                                                         const std::vector<TriggerDBWithNames>& triggers,
                                                         const std::vector<DependencyDBWithNames>& deps,
                                                         const std::vector<TableDBWithNames>& outputs) {
  // An output is already its table's newest row at the time: only the other tables are read. In a
  // chain, every table a dependency names is another function's output.
  TablesMap map;
  // Filled before any id is collected, since to_read checks the map to decide what is still
  // missing. With outputs T1 and T2, a trigger on T1 and dependencies on T2, T3 and T3, only T3 is
  // read, and once.
  for (const auto& table : outputs)
    map.insert_or_assign(table.table_id, table);
  std::vector<TableId> ids;
  std::unordered_set<TableId> seen;
  const auto to_read = [&](const TableId& id) {
    if (!map.contains(id))
      add_once(ids, seen, id);
  };
  for (const auto& trigger : triggers)
    to_read(trigger.trigger_by_table_id);
  for (const auto& dependency : deps)
    to_read(dependency.table_id);
  // With nothing left to read, the step ends without a round trip.
  if (ids.empty())
    co_return map;
  // Named before the read: it starts at the await and keeps references to its time and condition.
  const std::optional<AtTime> when(at);
  const std::optional<Sql> no_condition;
  auto read = select_by_ids_at(db, versioned::tables_with_names, std::span<const TableId>(ids), when, no_condition);
  QX_CO_TRY(auto rows, co_await database::on_generic_plan_by_index(db, std::move(read)));
  for (auto& row : rows) {
    // The key is copied out before the row is moved into the map, so it does not depend on a row
    // that may already have been emptied.
    TableId key = row.table_id;
    map.insert_or_assign(std::move(key), std::move(row));
  }
  co_return map;
}

asio::awaitable<Result<FunctionsMap>> graph_functions_map_step(CatalogConnection& db, const AtTime& at,
                                                               const std::vector<TriggerDBWithNames>& triggers,
                                                               const std::vector<DependencyDBWithNames>& deps,
                                                               const std::vector<TableDBWithNames>& outputs) {
  // The empty list means no function rows are at hand, so the other overload reads each function
  // that is named.
  co_return co_await graph_functions_map_step(db, at, triggers, deps, outputs, {});
}

// `read` brings function rows fetched earlier, such as those of
// graph_dependencies_outputs_and_functions_step, and is taken by value because its rows are moved
// into the map. They are used as they come, without checking their time, so they have to be from
// the same `at`.
asio::awaitable<Result<FunctionsMap>> graph_functions_map_step(CatalogConnection& db, const AtTime& at,
                                                               const std::vector<TriggerDBWithNames>& triggers,
                                                               const std::vector<DependencyDBWithNames>& deps,
                                                               const std::vector<TableDBWithNames>& outputs,
                                                               std::vector<records::FunctionDBWithNames> read) {
  std::vector<FunctionId> ids;
  std::unordered_set<FunctionId> seen;
  for (const auto& trigger : triggers) {
    // Both ends of a trigger are needed, the function that fires it and the one it starts;
    // likewise for a dependency, the function that owns the table and the one that reads it.
    add_once(ids, seen, trigger.trigger_by_function_id);
    add_once(ids, seen, trigger.function_id);
  }
  for (const auto& dependency : deps) {
    add_once(ids, seen, dependency.table_function_id);
    add_once(ids, seen, dependency.function_id);
  }
  for (const auto& table : outputs)
    add_once(ids, seen, table.function_id);
  FunctionsMap map;
  // The rows already read of the functions named, then the others'.
  for (auto& row : read)
    if (seen.contains(row.function_id)) {
      // Only rows of functions that the triggers, dependencies or outputs name get in; a row read
      // for any other function is left out, so the map holds no function the edges do not mention.
      FunctionId key = row.function_id;
      map.insert_or_assign(std::move(key), std::move(row));
    }
  // Leaves only the functions without a row yet: with F1, F2 and F3 named and rows at hand for F1
  // and F3, only F2 is read. When all are covered, the step ends without a query.
  std::erase_if(ids, [&](const FunctionId& id) { return map.contains(id); });
  if (ids.empty())
    co_return map;
  // Named before the read: it starts at the await and keeps references to its time and condition.
  const std::optional<AtTime> when(at);
  const std::optional<Sql> no_condition;
  auto rows_read =
      select_by_ids_at(db, versioned::functions_with_names, std::span<const FunctionId>(ids), when, no_condition);
  QX_CO_TRY(auto rows, co_await database::on_generic_plan_by_index(db, std::move(rows_read)));
  for (auto& row : rows) {
    FunctionId key = row.function_id;
    map.insert_or_assign(std::move(key), std::move(row));
  }
  co_return map;
}

// The two maps should come from the map steps run on these same triggers, dependencies and
// outputs, because those steps collect just the table and function ids that these rows name.
Result<CatalogGraph> build_graph_step(const std::vector<TriggerDBWithNames>& triggers,
                                      const std::vector<DependencyDBWithNames>& deps,
                                      const std::vector<TableDBWithNames>& outputs, const TablesMap& tables,
                                      const FunctionsMap& functions, objects::EdgeOrder order) {
  return build_qx_graph(triggers, deps, outputs, tables, functions, order);
}

} // namespace qx::queries
