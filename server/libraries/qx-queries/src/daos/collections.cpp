/*
 * Reads and writes the catalog rows of collections and of what hangs on them: groups, projects,
 * connections, tables, functions and trigger workers. Each coroutine builds one statement, or
 * hands a key or record to a shared helper, then awaits it on the caller's connection and passes a
 * failure back as a Result. No transaction is opened or committed here, so grouping several calls
 * into one unit is up to the caller. Arguments come in by reference and an asio awaitable starts
 * only when awaited, so they must outlive that await.
 */
#include "qx/queries/daos/collections.hpp"

#include <string>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/projects_statements.hpp"
#include "qx/schema/columns.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
// Each constant ties a record type to its column list at compile time, for insert_one to use; the
// record and the columns must describe the same row.
constexpr auto new_collections = relation<records::CollectionCreateDB, objects::CollectionCreateColumns>();
constexpr auto new_connections = relation<records::ConnectionDB, objects::ConnectionColumns>();
} // namespace

// The type of the key picks the lookup in select_one_by: this overload takes a reference by id or
// name, the next one an id alone.
asio::awaitable<Result<records::ActiveCollectionDB>> active_collection(CatalogConnection& db,
                                                                       const objects::CollectionIdName& reference) {
  co_return co_await select_one_by(db, relations::collections_active, reference);
}

asio::awaitable<Result<records::ActiveCollectionDB>> active_collection(CatalogConnection& db,
                                                                       const objects::CollectionId& collection) {
  co_return co_await select_one_by(db, relations::collections_active, collection);
}

// Same pair of lookups as active_collection, but over the relation whose records also carry names.
asio::awaitable<Result<records::ActiveCollectionDBWithNames>>
collection_with_names(CatalogConnection& db, const objects::CollectionIdName& reference) {
  co_return co_await select_one_by(db, relations::collections_with_names, reference);
}

asio::awaitable<Result<records::ActiveCollectionDBWithNames>>
collection_with_names(CatalogConnection& db, const objects::CollectionId& collection) {
  co_return co_await select_one_by(db, relations::collections_with_names, collection);
}

asio::awaitable<Result<std::vector<records::ActiveCollectionDBWithNames>>>
collection_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
                     std::span<const objects::ListCondition> own) {
  // The conditions in own are the caller's and travel beside the list query, so a caller can
  // narrow the page without changing the user's query.
  co_return co_await relation_page(db, relations::collections_with_names, query, own);
}

// Turns a lookup into a check: finding a row is the failure and finding none is the success. That
// is why it fetches an optional, where an absent row is a plain empty value and not an error.
asio::awaitable<Result<void>> assert_collection_name_free(CatalogConnection& db, const objects::CollectionName& name) {
  const auto& active = relations::collections_active;
  QX_CO_TRY(auto statement, first_active_collection_named(name));
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, active, statement));
  // The entity label comes from the relation and the suffix names the clash, so for a collection
  // called sales the suffix reads: for 'name' = 'sales'.
  if (found)
    co_return fail(database::SqlError::entity_already_exists(std::string(active.entity),
                                                             fmt::format(" for 'name' = '{}'", name.str())));
  co_return Result<void>{};
}

// ---- the creation ---------------------------------------------------------------------------------

asio::awaitable<Result<records::GroupDB>> group_named(CatalogConnection& db, const objects::GroupName& name) {
  co_return co_await select_one_by(db, relations::groups, name);
}

// Callers learn only whether the fetch succeeded; the project row itself is dropped. The statement
// comes from active_project_for_share, so the await matters for its effect on the row as well as
// for the check.
asio::awaitable<Result<void>> share_active_project(CatalogConnection& db, const objects::ProjectId& project) {
  QX_CO_TRY(auto statement, active_project_for_share(project));
  QX_CO_CHECK(co_await fetch_one_of(db, relations::projects_active, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> insert_connection_row(CatalogConnection& db, const records::ConnectionDB& connection) {
  co_return co_await insert_one(db, new_connections, connection);
}

asio::awaitable<Result<void>> insert_collection_row(CatalogConnection& db,
                                                    const records::CollectionCreateDB& collection) {
  co_return co_await insert_one(db, new_collections, collection);
}

// ---- the update ----------------------------------------------------------------------------------

asio::awaitable<Result<void>> write_collection_update(CatalogConnection& db, const objects::CollectionId& collection,
                                                      const objects::CollectionName& name,
                                                      const objects::Description& description,
                                                      const std::optional<objects::BasePath>& base_path,
                                                      const objects::AtTime& at, const objects::UserId& by) {
  // Building the statement can itself fail, and QX_CO_TRY then returns that error before anything
  // reaches the database.
  QX_CO_TRY(auto statement, update_collection(collection, name, description, base_path, at, by));
  // The number that execute_of yields is dropped, so success means the statement ran, not that a
  // row changed.
  QX_CO_CHECK(co_await database::execute_of(db, "Collection Update", statement));
  co_return Result<void>{};
}

// ---- the delete ----------------------------------------------------------------------------------

asio::awaitable<Result<void>> retire_collection_row(CatalogConnection& db, const objects::CollectionId& collection,
                                                    const objects::CollectionName& new_name, const objects::AtTime& at,
                                                    const objects::UserId& by,
                                                    const objects::CollectionName& former_name) {
  // new_name and former_name have the same type, so the compiler will not catch a swap; keep the
  // order in step with retire_collection.
  QX_CO_TRY(auto statement, retire_collection(collection, new_name, at, by, former_name));
  QX_CO_CHECK(co_await database::execute_of(db, "Collection Delete", statement));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<records::TableDB>>> live_collection_tables(CatalogConnection& db,
                                                                              const objects::CollectionId& collection) {
  // This builder returns a plain statement and not a Result, so there is no error to unwrap before
  // the fetch.
  const SqlStatement statement = live_tables_of_collection(collection);
  co_return co_await fetch_all_of(db, relations::tables_current, statement);
}

asio::awaitable<Result<std::vector<records::FunctionDB>>>
live_collection_functions(CatalogConnection& db, const objects::CollectionId& collection) {
  const SqlStatement statement = live_functions_of_collection(collection);
  co_return co_await fetch_all_of(db, relations::functions_current, statement);
}

asio::awaitable<Result<std::uint64_t>> stop_collection_trigger_workers(CatalogConnection& db,
                                                                       const objects::CollectionId& collection) {
  QX_CO_TRY(auto statement, stop_trigger_workers_of_collection(collection));
  // Unlike the update and delete above, this passes the count from execute_of on to the caller.
  co_return co_await database::execute_of(db, "Update Worker", statement);
}

} // namespace qx::queries
