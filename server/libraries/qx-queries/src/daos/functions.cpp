/*
 * Reads and writes the catalog rows around functions: their versions, bundles, tables,
 * dependencies, triggers and workers. The calls build a statement, run it on the connection they
 * are given and hand back rows, a count or an error. No transaction is begun or committed here, so
 * several calls form one unit only when the caller runs them inside one. Where two writers could
 * race, the turn has to be taken before the name check and the inserts it protects. Long lists of
 * keys or rows go out in chunks.
 */
#include "qx/queries/daos/functions.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
// The worker reads, the status update and the insert below take their entity, table name and
// columns from this one value, so they cannot drift apart.
constexpr auto workers = relation<records::WorkerDB, objects::WorkerColumns>();
constexpr auto connections = relation<records::ConnectionDB, objects::ConnectionColumns>();
} // namespace

// Waits for the advisory lock of the key. A transaction-level advisory lock in PostgreSQL has no
// release call: it ends with the commit or rollback. Take it inside the transaction whose checks
// and writes it orders, and before them, with the same key in the writers that must exclude one
// another.
asio::awaitable<Result<void>> take_catalog_turn(CatalogConnection& db, std::string_view key, std::string_view entity) {
  const SqlStatement statement = execution_rows::advisory_xact_lock_statement(std::string(key));
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

// Succeeds when no function of that name is found in the collection as of the given time, and
// fails with an already-exists error otherwise. The check is a statement of its own, apart from
// the insert that follows it, so the answer stays true only while competing writers are kept out,
// which is what take_catalog_turn is for.
asio::awaitable<Result<void>> check_function_name_free(CatalogConnection& db, const objects::CollectionId& collection,
                                                       const objects::FunctionName& name, const objects::AtTime& at) {
  const SqlStatement statement = function_named_at(collection, name, at);
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, versioned::functions_with_names.history, statement));
  if (found)
    co_return fail(database::SqlError::entity_already_exists(
        "Function", fmt::format(" for 'collection_id' = '{}', 'name' = '{}'", collection.to_text(), name.str())));
  co_return Result<void>{};
}

// Marks the bundle ready for the collection and demands that exactly one row changed.
asio::awaitable<Result<void>> mark_bundle_registered(CatalogConnection& db, const objects::BundleId& bundle,
                                                     const objects::CollectionId& collection) {
  QX_CO_TRY(auto statement, mark_bundle_ready(bundle, collection));
  QX_CO_TRY(auto updated, co_await database::execute_of(db, "Bundle Registered", statement));
  // An update that matches nothing is no error to the database, so the count is what tells a
  // missing bundle apart. The same error covers a bundle the statement's conditions leave out,
  // though its text names only the id.
  if (updated != 1)
    co_return fail(
        database::SqlError::could_not_find_entity("Bundle", fmt::format(" for 'id' = '{}'", bundle.to_text())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> insert_function_version(CatalogConnection& db, const records::FunctionDB& stored) {
  co_return co_await insert_one(db, relations::functions, stored);
}

asio::awaitable<Result<void>> insert_function_patch(CatalogConnection& db, const records::FunctionPatchDB& patch) {
  co_return co_await insert_one(db, relations::function_patches, patch);
}

asio::awaitable<Result<void>> insert_bundle_row(CatalogConnection& db, const records::BundleDB& bundle) {
  co_return co_await insert_one(db, relations::bundles, bundle);
}

// The result holds a plain record rather than an optional one, so callers have no empty case to
// handle apart from the error.
asio::awaitable<Result<records::ConnectionDB>> connection_of_id(CatalogConnection& db,
                                                                const objects::ConnectionId& connection) {
  co_return co_await select_one_by(db, connections, connection);
}

asio::awaitable<Result<std::vector<records::TableDB>>>
tables_of_function(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& at) {
  co_return co_await fetch_all_of(db, relations::tables, tables_of_function_at(function, at));
}

asio::awaitable<Result<std::vector<records::DependencyDB>>>
dependencies_of_function(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& at) {
  co_return co_await fetch_all_of(db, relations::dependencies, dependencies_of_function_at(function, at));
}

asio::awaitable<Result<std::vector<records::TriggerDBWithNames>>>
triggers_of_function(CatalogConnection& db, const objects::FunctionId& function, const objects::AtTime& at) {
  co_return co_await fetch_all_of(db, relations::triggers_with_names, triggers_of_function_at(function, at));
}

// Gathers the rows chunk by chunk. All chunks are asked about the same time, so a long list sees
// one point of the history. The rows come in chunk order, not in the order of the names, and a
// name without a table simply adds nothing. The first chunk that fails ends the call and drops the
// rows already gathered.
asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
tables_of_collection_named(CatalogConnection& db, const objects::CollectionId& collection,
                           std::span<const objects::TableNameDto> names, const objects::AtTime& at) {
  // The chunks below are views into this vector, so it has to stay alive and unchanged until the
  // last of them has run.
  std::vector<objects::SqlValue> values;
  values.reserve(names.size());
  for (const objects::TableNameDto& name : names)
    values.push_back(field_sql_value(name));
  std::vector<records::TableDBWithNames> out;
  // The warning gets the size of the whole list, not of a chunk, and is given once per call.
  warn_chunked_query(versioned::tables_with_names.history.entity, values.size());
  for (std::span<const objects::SqlValue> chunk : chunks_of(std::span<const objects::SqlValue>(values))) {
    const SqlStatement statement = tables_of_collection_named_at(collection, chunk, at);
    QX_CO_TRY(auto rows, co_await fetch_all_of(db, relations::tables_with_names, statement));
    std::ranges::move(rows, std::back_inserter(out));
  }
  co_return out;
}

// Works as tables_of_collection_named does, but each key is a pair of texts, and the chunks are
// views straight into the caller's span. That span must therefore outlive the awaited call.
asio::awaitable<Result<std::vector<records::TableDBWithNames>>>
tables_of_pairs(CatalogConnection& db, std::span<const std::pair<std::string, std::string>> pairs,
                const objects::AtTime& at) {
  std::vector<records::TableDBWithNames> out;
  warn_chunked_query(versioned::tables_with_names.history.entity, pairs.size());
  for (std::span<const std::pair<std::string, std::string>> chunk : chunks_of(pairs)) {
    const SqlStatement statement = tables_of_pairs_at(chunk, at);
    QX_CO_TRY(auto rows, co_await fetch_all_of(db, relations::tables_with_names, statement));
    std::ranges::move(rows, std::back_inserter(out));
  }
  co_return out;
}

// The ids are turned into bindable values first and then read in chunks, all as of the same time.
// An id listed in two chunks is asked for twice, and nothing here removes repeated rows.
asio::awaitable<Result<std::vector<records::TriggerDB>>>
triggers_on_tables(CatalogConnection& db, std::span<const objects::TableId> tables, const objects::AtTime& at) {
  std::vector<objects::SqlValue> ids;
  ids.reserve(tables.size());
  for (const objects::TableId& table : tables)
    ids.push_back(field_sql_value(table));
  std::vector<records::TriggerDB> out;
  warn_chunked_query("Trigger", ids.size());
  for (std::span<const objects::SqlValue> chunk : chunks_of(std::span<const objects::SqlValue>(ids))) {
    const SqlStatement statement = triggers_on_tables_at(chunk, at);
    QX_CO_TRY(auto rows, co_await fetch_all_of(db, relations::triggers, statement));
    std::ranges::move(rows, std::back_inserter(out));
  }
  co_return out;
}

// A long list may take several statements, so whether the rows land together or not at all is
// decided by the caller's transaction.
asio::awaitable<Result<void>> insert_table_versions(CatalogConnection& db, std::span<const records::TableDB> rows) {
  co_return co_await insert_chunked(db, relations::tables, rows);
}

asio::awaitable<Result<void>> insert_dependency_versions(CatalogConnection& db,
                                                         std::span<const records::DependencyDB> rows) {
  co_return co_await insert_chunked(db, relations::dependencies, rows);
}

asio::awaitable<Result<void>> insert_trigger_versions(CatalogConnection& db, std::span<const records::TriggerDB> rows) {
  co_return co_await insert_chunked(db, relations::triggers, rows);
}

asio::awaitable<Result<void>> insert_function_versions(CatalogConnection& db,
                                                       std::span<const records::FunctionDB> rows) {
  co_return co_await insert_chunked(db, relations::functions, rows);
}

asio::awaitable<Result<std::vector<records::WorkerDB>>>
workers_of_function_version(CatalogConnection& db, const objects::FunctionVersionId& version) {
  QX_CO_TRY(auto statement, workers_of_version(version));
  co_return co_await fetch_all_of(db, workers, statement);
}

// Changes the status column alone for the given ids and returns the number of updated rows, which
// a caller can compare with the number of ids to notice workers that were not there.
asio::awaitable<Result<std::uint64_t>> set_workers_status(CatalogConnection& db, std::span<const objects::WorkerId> ids,
                                                          objects::WorkerStatus status) {
  Update update = update_of<objects::WorkerColumns>();
  update.set("status", field_sql_value(status));
  co_return co_await chunked_update(db, workers, update, ids);
}

// Returns the number of inserted rows, where the insert_chunked calls above return none.
asio::awaitable<Result<std::uint64_t>> insert_worker_rows(CatalogConnection& db,
                                                          std::span<const records::WorkerDB> rows) {
  std::vector<ValueRow> values;
  values.reserve(rows.size());
  // The values of a row must come in the order of workers.columns, since the insert pairs the two
  // by position.
  for (const records::WorkerDB& row : rows)
    values.push_back(record_values(row));
  const std::span<const ValueRow> chunk(values);
  co_return co_await chunked_insert(db, workers.entity, workers.name, workers.columns, chunk);
}

asio::awaitable<Result<records::FunctionDBWithNames>>
function_version_with_names(CatalogConnection& db, const objects::FunctionVersionId& version) {
  co_return co_await select_one_by(db, relations::functions_with_names, version);
}

} // namespace qx::queries
