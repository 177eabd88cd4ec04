/*
 * Reads and inserts catalog rows of runs, attempts, their pointers and the function versions,
 * patches, tables and collections that go with them. Each function builds or names a statement and
 * hands it, with the relation that gives the row type and columns, to a shared helper on the
 * caller's connection. Nothing here begins or commits a transaction, so what is read or written
 * belongs to whatever transaction that connection is in. The functions share no state beyond
 * constant relations. Ids, rows and times are taken by reference or span and not copied, so the
 * caller keeps them alive until the awaitable has finished.
 */
#include "qx/queries/daos/logical_runs.hpp"

#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lists/key_sources.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/versions.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/row_decoders.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// A version's id with the base path its table data versions are written under.
struct MintBasePathRow {
  objects::FunctionVersionId id;
  // Empty is an answer of its own: the version exists but has no base path.
  std::optional<objects::BasePath> base_path;
};
QX_RECORD(MintBasePathRow, (id, base_path))

constexpr Relation<records::PhysicalTableDataVersionDB> mint_ptdv_relation =
    relation<records::PhysicalTableDataVersionDB, objects::PhysicalTableDataVersionColumns>();
// Each of these relations pairs the record a row is decoded into with the columns selected for it,
// so a change to one has to be matched in the other.
constexpr auto function_runs_with_names_relation =
    relation<records::FunctionRun, objects::FunctionRunWithNamesColumns>();
constexpr auto physical_function_runs_with_names_relation =
    relation<records::PhysicalFunctionRunDBWithNames, objects::PhysicalFunctionRunWithNamesColumns>();
constexpr auto executions_relation = relation<records::ExecutionDB, objects::ExecutionColumns>();
constexpr auto collections_resolved_relation = relation<records::CollectionDB, objects::CollectionResolvedColumns>();

} // namespace

// ---- the runs of executions and attempts ----------------------------------------------------------

asio::awaitable<Result<std::vector<records::LogicalFunctionRunDB>>>
chunked_live_query_instance(CatalogConnection& db, std::span<const objects::ExecutionId> executions) {
  // Named before the await: g++ 12 may destroy a temporary in an awaited call twice.
  const Select select = logical_runs_newest_triggered_first();
  co_return co_await chunked_select(db, relations::logical_function_runs, select, executions);
}

// The entity only names what a failure is reported about. It does not change which rows are read,
// so callers can share the query and still report errors in their own terms.
asio::awaitable<Result<std::vector<status_writes::ReportedAttempt>>>
attempts_with_runs(CatalogConnection& db, std::span<const std::string> attempts, std::string_view entity) {
  const SqlStatement statement = status_writes::attempts_with_runs(attempts);
  // The awaitable of rows_of is handed over unstarted, since a Boost awaitable runs only once
  // awaited. This lets by_index act on the connection before the statement is sent. The statement
  // is a named local, so it outlives the whole await.
  QX_CO_TRY(auto rows, co_await database::by_index(db, database::rows_of(db, entity, statement)));
  auto read = status_writes::reported_attempts(rows);
  // Decoding is a separate step from fetching, and its error does not yet carry the entity, so it
  // is added here.
  if (!read)
    co_return std::unexpected(database::entity_failure(entity, std::move(read).error()));
  co_return std::move(*read);
}

// Groups the runs behind the attempts by execution, then by function, with one run for each pair.
// Two attempts whose runs are of function F in execution E leave a single entry under E, that of
// the row read last.
asio::awaitable<Result<RunsByExecutionAndFunction>>
runs_of_attempts(CatalogConnection& db, std::span<const objects::PhysicalFunctionRunId> attempts) {
  RunsByExecutionAndFunction out;
  // No attempts means an empty map, without a statement being sent.
  if (attempts.empty())
    co_return out;
  std::vector<std::string> ids;
  ids.reserve(attempts.size());
  for (const objects::PhysicalFunctionRunId& attempt : attempts)
    ids.emplace_back(attempt.text());
  QX_CO_TRY(auto read, co_await attempts_with_runs(db, ids, relations::logical_function_runs.entity));
  // An attempt that came back without a run is left out, so the result can cover fewer attempts
  // than were asked for. The order that decides between two runs of one function is that of the
  // rows read, not that of the ids passed in.
  for (status_writes::ReportedAttempt& attempt : read)
    if (attempt.run)
      out[attempt.run->execution_id].insert_or_assign(attempt.run->function_id, std::move(*attempt.run));
  co_return out;
}

asio::awaitable<Result<std::vector<records::LogicalTableDataVersionPointerDB>>>
versioned_list_query_instance(CatalogConnection& db, std::span<const objects::LogicalTableDataVersionId> versions,
                              const objects::AtTime& at, std::optional<Sql> extra) {
  // The caller's extra SQL goes on to the history read as given. The other reads at a time in this
  // file, newest_patches_at and newest_patch_at, pass none.
  co_return co_await latest_of_each_at(db, history::logical_table_data_version_pointers, versions, at, extra);
}

// ---- minting attempts -----------------------------------------------------------------------------

asio::awaitable<Result<BasePaths>> function_version_base_paths(CatalogConnection& db,
                                                               std::span<const objects::FunctionVersionId> versions) {
  // A version that was not found has no entry, while one found without a base path has an entry,
  // so a caller can tell the two apart. If a chunk fails, the error is returned and the paths
  // gathered so far are dropped.
  BasePaths out;
  // Given the full count, before the split, since the size of a single chunk would not show how
  // large the request was.
  warn_chunked_query("Function", versions.size());
  for (std::span<const objects::FunctionVersionId> chunk : chunks_of(versions)) {
    const SqlStatement statement = base_paths_of_versions(chunk);
    QX_CO_TRY(auto rows, co_await database::fetch_all_of<MintBasePathRow>(db, "Function", statement));
    // Assigning rather than inserting makes an id repeated in a later chunk harmless: its entry is
    // replaced by the row read last.
    for (MintBasePathRow& row : rows)
      out.insert_or_assign(std::move(row.id), std::move(row.base_path));
  }
  co_return out;
}

// The rows may go in over more than one statement, so a failure can come after some were inserted.
// Whether those stay is decided by the transaction the connection is in.
asio::awaitable<Result<void>> insert_physical_function_runs(CatalogConnection& db,
                                                            std::span<const records::PhysicalFunctionRunDB> rows) {
  co_return co_await insert_chunked(db, relations::physical_function_runs, rows);
}

asio::awaitable<Result<void>>
insert_physical_table_data_versions(CatalogConnection& db, std::span<const records::PhysicalTableDataVersionDB> rows) {
  // Uses the relation declared above with its own column list, so the columns written are those of
  // PhysicalTableDataVersionColumns.
  co_return co_await insert_chunked(db, mint_ptdv_relation, rows);
}

asio::awaitable<Result<void>> insert_physical_function_run(CatalogConnection& db,
                                                           const records::PhysicalFunctionRunDB& row) {
  co_return co_await insert_one(db, relations::physical_function_runs, row);
}

asio::awaitable<Result<std::vector<records::FunctionDB>>>
function_versions_of(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions) {
  // Statements are named before the await: g++ 12 may destroy a temporary in an awaited call twice.
  const Select select = function_versions_newest_first();
  co_return co_await chunked_select(db, relations::functions, select, versions);
}

// These ids are those of the patches themselves, whereas newest_patches_at takes the ids of the
// versions patched. Both have the type FunctionVersionId, so the compiler does not catch one
// passed for the other.
asio::awaitable<Result<std::vector<records::FunctionPatchDB>>>
function_patches_of(CatalogConnection& db, std::span<const objects::FunctionVersionId> patches) {
  const Select select = function_patches_newest_first();
  co_return co_await chunked_select(db, relations::function_patches, select, patches);
}

asio::awaitable<Result<std::vector<records::FunctionPatchDB>>>
newest_patches_at(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions,
                  const objects::AtTime& at) {
  co_return co_await latest_of_each_at(db, history::function_patches, versions, at);
}

// Selected by function version and not by table id, so one id can bring back several tables.
asio::awaitable<Result<std::vector<records::TableDB>>>
tables_of_function_versions(CatalogConnection& db, std::span<const objects::FunctionVersionId> versions) {
  const Select select = tables_newest_first();
  co_return co_await chunked_select(db, relations::tables, select, versions);
}

// ---- a replay's reads -----------------------------------------------------------------------------

asio::awaitable<Result<records::LogicalFunctionRunDB>> lock_run_for_replay(CatalogConnection& db,
                                                                           const objects::LogicalFunctionRunId& run) {
  // Building the statement can itself fail, and then the error is returned before anything is sent
  // to the database.
  QX_CO_TRY(auto statement, logical_run_for_replay(run));
  co_return co_await fetch_one_of(db, relations::logical_function_runs, statement);
}

// A run without a pointer at that time is a failure here, unlike in find_current_run_pointer,
// where a missing pointer is an empty result.
asio::awaitable<Result<records::LogicalFunctionRunPointerDB>>
run_pointer_in_force_at(CatalogConnection& db, const objects::LogicalFunctionRunId& run, const objects::AtTime& at) {
  const SqlStatement statement = run_pointer_at(run, at);
  co_return co_await fetch_one_of(db, relations::logical_function_run_pointers, statement);
}

// Looked up by execution and function, so the caller needs no run or attempt id. Having nothing in
// flight is an ordinary empty answer and not an error.
asio::awaitable<Result<std::optional<records::PhysicalFunctionRunDB>>>
find_attempt_in_flight(CatalogConnection& db, const objects::ExecutionId& execution,
                       const objects::FunctionId& function) {
  const SqlStatement statement = newest_attempt_in_flight(execution, function);
  co_return co_await fetch_optional_of(db, relations::physical_function_runs, statement);
}

asio::awaitable<Result<std::optional<records::FunctionDB>>>
find_function_version(CatalogConnection& db, const objects::FunctionVersionId& version) {
  const SqlStatement statement = newest_function_version(version);
  co_return co_await fetch_optional_of(db, relations::functions, statement);
}

asio::awaitable<Result<records::FunctionPatchDB>> function_patch(CatalogConnection& db,
                                                                 const objects::FunctionVersionId& patch) {
  const SqlStatement statement = newest_function_patch(patch);
  co_return co_await fetch_one_of(db, relations::function_patches, statement);
}

// The single-version form of newest_patches_at, over the same history; no patch at that time gives
// an empty result.
asio::awaitable<Result<std::optional<records::FunctionPatchDB>>>
newest_patch_at(CatalogConnection& db, const objects::FunctionVersionId& version, const objects::AtTime& at) {
  co_return co_await latest_at(db, history::function_patches, version, at);
}

// ---- function runs --------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<records::FunctionRun>>>
function_run_page(CatalogConnection& db, const objects::ListQueryParams& query,
                  std::span<const objects::ListCondition> own) {
  // The conditions in own are passed beside the query's, so a caller can narrow the page without
  // changing what was asked for. The key sources are those of function runs and have to fit the
  // relation's columns.
  co_return co_await keyed_relation_page(db, function_runs_with_names_relation, query,
                                         objects::function_run_key_sources(), own);
}

asio::awaitable<Result<records::LogicalFunctionRunDB>>
newest_logical_run_of_version(CatalogConnection& db, const objects::ExecutionId& execution,
                              const objects::FunctionVersionId& version) {
  // This calls the two-argument overload that builds the statement. The connection as first
  // parameter is what sets this function apart from it, so the call does not recurse.
  QX_CO_TRY(auto statement, newest_logical_run_of_version(execution, version));
  co_return co_await fetch_one_of(db, relations::logical_function_runs, statement);
}

asio::awaitable<Result<std::optional<records::LogicalFunctionRunPointerDB>>>
find_current_run_pointer(CatalogConnection& db, const objects::LogicalFunctionRunId& run) {
  QX_CO_TRY(auto statement, current_run_pointer(run));
  co_return co_await fetch_optional_of(db, relations::logical_function_run_pointers, statement);
}

asio::awaitable<Result<records::PhysicalFunctionRunDBWithNames>>
attempt_with_names(CatalogConnection& db, const objects::PhysicalFunctionRunId& attempt) {
  QX_CO_TRY(auto statement, newest_attempt_with_names(attempt));
  co_return co_await fetch_one_of(db, physical_function_runs_with_names_relation, statement);
}

asio::awaitable<Result<records::FunctionDBWithNames>>
enabled_current_function(CatalogConnection& db, const objects::CollectionIdName& collection,
                         const objects::FunctionIdName& function) {
  // Again the overload without a connection, which only builds the statement.
  QX_CO_TRY(auto statement, enabled_current_function(collection, function));
  co_return co_await fetch_one_of(db, relations::functions_current_with_names, statement);
}

// with_key changes only how a missing execution is reported. Both ways run the same statement over
// the same relation and return the same row.
asio::awaitable<Result<records::ExecutionDB>> execution_of_id(CatalogConnection& db,
                                                              const objects::ExecutionId& execution, bool with_key) {
  QX_CO_TRY(auto statement, first_execution(execution));
  if (!with_key)
    co_return co_await fetch_one_of(db, executions_relation, statement);
  // Fetched as optional so that a missing row can be given its own message. For an id whose text
  // is abc, the error ends its description with " for 'id' = 'abc'".
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, executions_relation, statement));
  if (!found)
    co_return fail(database::SqlError::could_not_find_entity(std::string(executions_relation.entity),
                                                             fmt::format(" for 'id' = '{}'", execution.text())));
  co_return std::move(*found);
}

asio::awaitable<Result<records::CollectionDB>> resolved_collection(CatalogConnection& db,
                                                                   const objects::CollectionId& collection) {
  // No statement is built here: select_one_by works from the relation and the id, and the
  // relation's resolved columns decide what fills the CollectionDB.
  co_return co_await select_one_by(db, collections_resolved_relation, collection);
}

} // namespace qx::queries
