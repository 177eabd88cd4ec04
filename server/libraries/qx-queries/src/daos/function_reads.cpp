/*
 * Reads functions and their versions, along with the bundles, tables, triggers, dependencies and
 * workers linked to them, and changes nothing. Single lookups differ in what they select from: all
 * versions, the current one, or the state at a given time. Readers that return an optional treat a
 * missing function as a normal answer. The read of a function sends several statements as one
 * batch and tells the results apart by position alone, so the order of statements, entity labels
 * and decoding must agree. List pages combine the user's query with conditions supplied by the
 * caller.
 */
#include "qx/queries/daos/function_reads.hpp"

#include <iterator>
#include <string_view>

#include "qx/database/access.hpp"
#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/functions_statements.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
// Serves only as the source of the entity label for the worker query in function_read_links.
constexpr auto function_read_workers = relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();
// Shared by the single read and the page of version records, so both report failures under the
// same label.
constexpr std::string_view function_version_entity = "Function Version";
} // namespace

// ---- one function ---------------------------------------------------------------------------------

asio::awaitable<Result<records::FunctionDB>> function_version_of_id(CatalogConnection& db,
                                                                    const objects::FunctionVersionId& version) {
  // Looks in the relation of all versions by version id, whereas current_function_version looks in
  // the current relation by function id. The two ids are distinct types, so they cannot be mixed
  // up.
  co_return co_await select_one_by(db, relations::functions, version);
}

asio::awaitable<Result<records::FunctionDB>> current_function_version(CatalogConnection& db,
                                                                      const objects::FunctionId& function) {
  co_return co_await select_one_by(db, relations::functions_current, function);
}

asio::awaitable<Result<records::FunctionDBWithNames>> live_function_version_at(CatalogConnection& db,
                                                                               const objects::CollectionId& collection,
                                                                               const objects::FunctionIdName& function,
                                                                               const objects::AtTime& at) {
  const SqlStatement statement = live_function_at(collection, function, at);
  // The label is a literal because the statement comes ready made and no relation is consulted
  // here.
  co_return co_await database::fetch_one_of<records::FunctionDBWithNames>(db, "Function", statement);
}

asio::awaitable<Result<records::FunctionDBWithNames>> current_live_function(CatalogConnection& db,
                                                                            const objects::CollectionIdName& collection,
                                                                            const objects::FunctionIdName& function) {
  // Collection and function may each be given by id or name; building the statement can fail, and
  // then no query is sent.
  QX_CO_TRY(auto statement, live_current_function(collection, function));
  co_return co_await fetch_one_of(db, relations::functions_current_with_names, statement);
}

asio::awaitable<Result<std::optional<records::FunctionDBWithNames>>>
live_function_named(CatalogConnection& db, const objects::CollectionId& collection, const objects::FunctionName& name) {
  const SqlStatement statement = first_live_current_function_named(collection, name);
  // An absent function gives an empty optional, so a caller can use this to test whether a name is
  // taken; current_live_function is the variant for a function that must exist.
  co_return co_await fetch_optional_of(db, relations::functions_current_with_names, statement);
}

asio::awaitable<Result<std::optional<records::FunctionVersionDBWithNames>>>
undeleted_function_version(CatalogConnection& db, const objects::FunctionVersionId& version) {
  const SqlStatement statement = undeleted_function_version_with_names(version);
  co_return co_await database::fetch_optional_of<records::FunctionVersionDBWithNames>(db, function_version_entity,
                                                                                      statement);
}

asio::awaitable<Result<records::FunctionDBWithNames>>
function_not_deleted_version_at(CatalogConnection& db, const objects::CollectionIdName& collection,
                                const objects::FunctionIdName& function, const objects::AtTime& at) {
  QX_CO_TRY(auto statement, function_not_deleted_at(collection, function, at));
  // Reads from the history relation, not the current one, since the version valid at the given
  // time may have been replaced since.
  co_return co_await fetch_one_of(db, versioned::functions_with_names.history, statement);
}

asio::awaitable<Result<records::FunctionDBWithNames>>
function_version_with_names_at(CatalogConnection& db, const objects::CollectionIdName& collection,
                               const objects::FunctionIdName& function, const objects::AtTime& at) {
  const auto& v = versioned::functions_with_names;
  // The keys condition is built against the history relation, the same one that labels the fetch
  // below, so its columns belong to the rows being searched.
  QX_CO_TRY(auto keys, collection_keys_condition(v.history, collection, function));
  // No extra condition is passed, so unlike function_not_deleted_version_at this does not ask for
  // deleted versions to be left out. The keys are moved because they are not used again.
  Select select = historic_select(v, std::move(keys), at, std::nullopt);
  select.limit(1);
  const SqlStatement statement = select.statement();
  co_return co_await fetch_one_of(db, v.history, statement);
}

asio::awaitable<Result<records::BundleDB>> bundle_of_id(CatalogConnection& db, const objects::BundleId& bundle) {
  co_return co_await select_one_by(db, relations::bundles, bundle);
}

asio::awaitable<Result<std::vector<records::TableDB>>>
tables_of_function_version(CatalogConnection& db, const objects::FunctionVersionId& version) {
  const SqlStatement statement = tables_of_version(version);
  co_return co_await fetch_all_of(db, relations::tables, statement);
}

// ---- the read of a function -----------------------------------------------------------------------

asio::awaitable<Result<FunctionReadLinks>> function_read_links(CatalogConnection& db,
                                                               const objects::FunctionId& function,
                                                               const objects::FunctionVersionId& version,
                                                               const objects::AtTime& at) {
  // The first three statements ask for the state at the given time by function id. The fourth
  // takes the version id and no time, so function and version must belong together for the result
  // to be consistent.
  const SqlStatement statements[] = {
      user_tables_of_function_at(function, at), active_triggers_of_function_at(function, at),
      declared_dependencies_of_function_at(function, at), enabled_trigger_workers_of_version(version)};
  // One label for each statement, in the same order, so that an error is reported under the right
  // entity.
  const std::string_view entities[] = {relations::tables_with_names.entity, relations::triggers_with_names.entity,
                                       relations::dependencies_with_names.entity, function_read_workers.entity};
  // One batch replaces four separate awaits on the connection. If it fails, no partly filled links
  // are returned.
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, entities));
  FunctionReadLinks links;
  // From here the index is the only tie between a result and its record type: 0 is tables, 1
  // triggers, 2 dependencies, 3 workers. A statement inserted in the middle shifts every later
  // index.
  QX_CO_TRY(links.outputs, database::all_records_of<records::TableDBWithNames>(rows[0], entities[0]));
  QX_CO_TRY(links.triggers, database::all_records_of<records::TriggerDBWithNames>(rows[1], entities[1]));
  QX_CO_TRY(links.dependencies, database::all_records_of<records::DependencyDBWithNames>(rows[2], entities[2]));
  QX_CO_TRY(links.workers, database::all_records_of<records::WorkerDBWithNames>(rows[3], entities[3]));
  co_return links;
}

// Loads two lists of tables as of the same time in one batch and hands them back separately. An id
// in both lists is queried for each, so its table can appear in both halves.
asio::awaitable<Result<std::pair<std::vector<records::TableDBWithNames>, std::vector<records::TableDBWithNames>>>>
function_read_tables_by_ids(CatalogConnection& db, std::span<const objects::TableId> first,
                            std::span<const objects::TableId> second, const objects::AtTime& at) {
  const auto& tables = versioned::tables_with_names;
  const Sql not_deleted = condition_sql(schema::tables_with_names_not_deleted());
  QX_CO_TRY(auto statements, historic_select_by_ids_statements<records::TableDBWithNames, objects::TableId>(
                                 tables, first, at, not_deleted));
  // Must be taken before the second list's statements are appended, since it marks where the first
  // list's results end.
  const std::size_t first_chunks = statements.size();
  QX_CO_TRY(auto more, historic_select_by_ids_statements<records::TableDBWithNames, objects::TableId>(tables, second,
                                                                                                      at, not_deleted));
  statements.insert(statements.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  std::pair<std::vector<records::TableDBWithNames>, std::vector<records::TableDBWithNames>> out;
  // Both lists can produce no statements, and then there is nothing to send; the pair of empty
  // vectors is the answer.
  if (statements.empty())
    co_return out;
  // All statements read the same relation, so a single label is passed as a span of one, unlike
  // the label for each statement in function_read_links.
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, std::span(&tables.history.entity, 1)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QX_CO_TRY(auto read, database::all_records_of<records::TableDBWithNames>(rows[i], tables.history.entity));
    // Results follow the order of the statements. If the first list took 2 statements and the
    // second 1, results 0 and 1 go to out.first and result 2 to out.second. Rows are appended, so
    // the chunks of one list end up in one vector.
    auto& into = i < first_chunks ? out.first : out.second;
    into.insert(into.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  co_return out;
}

// ---- the lists ------------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<records::FunctionDBWithNames>>>
current_function_page(CatalogConnection& db, const objects::ListQueryParams& query,
                      std::span<const objects::ListCondition> own) {
  // The relation holds current versions only; function_version_page is the list that goes over
  // versions.
  co_return co_await relation_page(db, relations::functions_current_with_names, query, own);
}

asio::awaitable<Result<std::vector<records::FunctionPatchDB>>>
function_patch_page(CatalogConnection& db, const objects::ListQueryParams& query,
                    std::span<const objects::ListCondition> own) {
  co_return co_await relation_page(db, relations::function_patches, query, own);
}

asio::awaitable<Result<std::vector<records::FunctionVersionDBWithNames>>>
function_version_page(CatalogConnection& db, const objects::ListQueryParams& query,
                      std::span<const objects::ListCondition> own) {
  // Builds the select from the query itself instead of going through relation_page, then decodes
  // into the version record named explicitly below. The conditions in own are still applied
  // through the select.
  const SqlStatement statement = query.select({}, own);
  co_return co_await database::fetch_all_of<records::FunctionVersionDBWithNames>(db, function_version_entity,
                                                                                 statement);
}

} // namespace qx::queries
