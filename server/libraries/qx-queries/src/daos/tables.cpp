/*
 * Reads and writes the catalog rows behind tables: definitions, data versions, dependencies,
 * triggers and the function state tied to them. Each coroutine builds a statement, a set of
 * conditions or a row, and hands it to a shared fetch, page, walk or insert helper together with
 * the relation that says how rows map to records. Where a statement builder can fail, its error is
 * returned before that statement is sent. No coroutine here begins or commits a transaction
 * itself, so callers that need several reads and writes to agree must arrange that on the
 * connection they pass in.
 */
#include "qx/queries/daos/tables.hpp"

#include <array>
#include <string>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/lists/key_sources.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/tables_statements.hpp"
#include "qx/queries/walks.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// Ties the record to the column list it is selected through, so that the newest-version read
// decodes what it asked for.
constexpr auto newest_physical_versions =
    relation<records::PhysicalTableDataVersionDBWithNames, objects::PhysicalTableDataVersionWithNamesColumns>();

// The same pairing for the paged listing, which reads the logical versions and not the physical
// ones above.
constexpr auto listed_data_versions =
    relation<records::TableDataVersionDBWithNames, objects::TableDataVersionWithNamesColumns>();

} // namespace

// ---- tables --------------------------------------------------------------------------------------

asio::awaitable<Result<records::TableDBWithNames>> table_in_force_at(CatalogConnection& db, const objects::AtTime& at,
                                                                     const objects::CollectionIdName& collection,
                                                                     const objects::TableIdName& table) {
  // A failing builder ends the coroutine here with its error, and no query runs.
  QX_CO_TRY(auto statement, live_table_at(collection, table, at));
  // Reads through the history relation, since the definition in force at a past time may have been
  // replaced by now. The result type has no empty value, so a table that is not found can only
  // come back as an error.
  co_return co_await fetch_one_of(db, versioned::tables_with_names.history, statement);
}

asio::awaitable<Result<records::TableDBWithNames>> current_live_table(CatalogConnection& db,
                                                                      const objects::CollectionIdName& collection,
                                                                      const objects::TableIdName& table) {
  QX_CO_TRY(auto statement, live_current_table(collection, table));
  // No time is given here, so the current relation is enough and the history is left alone.
  co_return co_await fetch_one_of(db, versioned::tables_with_names.current, statement);
}

// An empty optional is a normal answer: no version of the table matches at that time. Callers must
// tell it apart from a failed read, which arrives as the error of the Result.
asio::awaitable<Result<std::optional<records::PhysicalTableDataVersionDBWithNames>>>
newest_data_version_at(CatalogConnection& db, const objects::TriggeredOn& triggered_on, const objects::TableId& table,
                       bool uncommitted) {
  const SqlStatement statement = newest_table_data_version_at(triggered_on, table, uncommitted);
  // Its plan (the walk of the table's versions, newest first) holds for any table and time: planned
  // once for the connection, not for each call (planning it took fifteen times its run at 1,000,000 runs).
  co_return co_await database::on_generic_plan(db, fetch_optional_of(db, newest_physical_versions, statement));
}

// ---- the lists -----------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
current_table_page(CatalogConnection& db, const objects::ListQueryParams& query,
                   std::span<const objects::ListCondition> own) {
  // The caller's own conditions travel beside the query and not inside it, so the query stays as
  // it was received.
  co_return co_await relation_page(db, relations::tables_current_with_names, query, own);
}

asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
table_page_at(CatalogConnection& db, const objects::ListQueryParams& query, const objects::AtTime& at,
              const std::optional<objects::CollectionId>& collection) {
  const auto& tables = relations::tables_with_names;
  // The listing reads the definitions in force under the view's own name, so the list's filters and
  // keyset apply unchanged.
  const objects::ListQueryParams::FromWriter from = [&](SqlStatement& s) {
    // Renders into the statement that select_from is building, so the source and the filters
    // around it form one statement. The lambda holds at and collection by reference and must not
    // outlive this call.
    listable_tables_at(at, collection).sql().render(s);
  };
  // The selected columns and the relation that decodes the rows both come from the same tables
  // constant; taking them from two places could put columns and record fields out of step.
  const SqlStatement statement = query.select_from(from, tables.columns);
  co_return co_await fetch_all_of(db, tables, statement);
}

asio::awaitable<Result<std::vector<records::TableDataVersionDBWithNames>>>
table_data_version_page(CatalogConnection& db, const objects::ListQueryParams& query, const objects::TableId& table,
                        const objects::TriggeredOn& triggered_on) {
  using objects::ListCondition;
  // Limits the page to one table and to versions triggered up to and including the given time.
  // With triggered_on at 1000, versions of 900 and 1000 are listed and one of 1001 is not. The
  // array is a local, so it stays alive in the coroutine frame while the page is read.
  const std::array<ListCondition, 2> conditions = {
      ListCondition::compare("table_id", ListCondition::Op::Eq, key_sql_value(table)),
      ListCondition::compare("triggered_on", ListCondition::Op::Le, time_value(objects::AtTime(triggered_on.value())))};
  co_return co_await keyed_sorted_page(db, listed_data_versions, query, objects::table_data_version_key_sources(),
                                       conditions);
}

// ---- lineage -------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<records::DependencyDBWithNames>>>
table_dependency_walk(CatalogConnection& db, const objects::AtTime& at, const objects::TableId& table,
                      const objects::RecursionOptions& options) {
  // The places matter: the first condition is about tables, the second is left empty, and the
  // third is about dependencies. The first and third are built by the same helper, so a swap would
  // not be caught by their types.
  const WalkConditions conditions{condition_sql(schema::tables_not_deleted()), std::nullopt,
                                  condition_sql(schema::dependencies_with_names_active())};
  // The walk starts from a list of tables, so the single table is passed as a span of length one.
  // That span points at the caller's own id, which must live until the walk has been awaited.
  co_return co_await walk_edges_at_time(db, walks::tables_by_dependencies, std::span<const objects::TableId>(&table, 1),
                                        at, options, conditions);
}

// ---- function state ------------------------------------------------------------------------------

asio::awaitable<Result<records::FunctionDBWithNames>>
live_function_version_at(CatalogConnection& db, const objects::FunctionVersionId& version, const objects::AtTime& at) {
  // The version and the time select the row, and the condition shuts out deleted functions, so one
  // that was deleted by then does not come back as live.
  co_return co_await historic_select_by(db, versioned::functions_with_names, version, at,
                                        condition_sql(schema::functions_with_names_not_deleted()));
}

asio::awaitable<Result<records::ActiveCollectionDB>> active_collection_of(CatalogConnection& db,
                                                                          const objects::CollectionId& id) {
  // No state condition is added here: the limit to active collections rests on the relation alone,
  // so choosing another relation would change what callers can receive.
  co_return co_await select_one_by(db, relations::collections_active, id);
}

asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
system_tables_of_version(CatalogConnection& db, const objects::FunctionVersionId& version, const objects::AtTime& at) {
  QX_CO_TRY(auto statement, system_tables_of_version_at(version, at));
  // Uses the history relation for the same reason as table_in_force_at: the answer is about a
  // given time. An empty vector means that no system table matched.
  co_return co_await fetch_all_of(db, versioned::tables_with_names.history, statement);
}

// ---- a table's delete ----------------------------------------------------------------------------

asio::awaitable<Result<std::vector<records::DependencyDB>>>
dependencies_on_table_at(CatalogConnection& db, const objects::TableId& table, const objects::AtTime& at) {
  // This builder returns a plain statement and not a Result, so there is no error to unwrap before
  // the fetch.
  const SqlStatement statement = active_dependencies_on_table_at(table, at);
  // The rows are the stored records without joined names, and an empty vector means that no active
  // dependency on the table was found.
  co_return co_await fetch_all_of(db, relations::dependencies, statement);
}

asio::awaitable<Result<std::vector<records::TriggerDB>>>
triggers_of_table_at(CatalogConnection& db, const objects::TableId& table, const objects::AtTime& at) {
  const SqlStatement statement = triggers_fired_by_table_at(table, at);
  // As with the dependencies, these are stored records without names; TriggerDB is also the type
  // that insert_trigger_version takes.
  co_return co_await fetch_all_of(db, relations::triggers, statement);
}

// Adds the row exactly as given and touches no earlier row. Its ids, state and time must be set by
// the caller, since nothing is filled in here.
asio::awaitable<Result<void>> insert_trigger_version(CatalogConnection& db, const records::TriggerDB& row) {
  co_return co_await insert_one(db, relations::triggers, row);
}

// Takes the stored record, whereas the table reads above return the one with names, so a caller
// that starts from such a read has to build a TableDB first.
asio::awaitable<Result<void>> insert_table_version(CatalogConnection& db, const records::TableDB& row) {
  co_return co_await insert_one(db, relations::tables, row);
}

} // namespace qx::queries
