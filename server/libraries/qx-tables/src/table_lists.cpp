/*
 * Answers five paged listings: the tables of a project or of one collection, each as they are now
 * or as they were at a given time, and the data versions of one table. A handler checks the
 * ViewProject permission, resolves the collection or table the request names, if it names one, and
 * builds a query from the list parameters and a list definition. The query runs on the request's
 * catalog connection, and page_of turns the rows into records and cursors. The handlers share no
 * mutable state, and a step that fails ends the request with its error. The functions at the end
 * tie each handler to its service type.
 */
#include "qx/tables/table_lists.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/tables.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/state_conditions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

using objects::ListCondition;
using objects::ListResponse;
using TableDb = queries::CatalogConnection;

// The table listings read the newest definition of each table. Made on first use: the definition
// it copies belongs to another library's static initialisation.
const objects::ListDefinition& current_table_list_definition() {
  // Only the second member differs from table_list_definition. The record, natural id and fields
  // are copied from it, so a field added there reaches the current listings as well as those at a
  // time.
  static const objects::ListDefinition definition{objects::table_list_definition.record, "tables_current__with_names",
                                                  objects::table_list_definition.natural_id,
                                                  objects::table_list_definition.fields};
  return definition;
}

// These names go to cursor_text together with a row and the column asked for. The size is written
// out, so it must change with the list: a 22nd name would not compile, while a removed one would
// leave an empty name at the end.
constexpr std::array<std::string_view, 21> data_version_cursor_columns = {"id",
                                                                          "collection_id",
                                                                          "table_id",
                                                                          "execution_id",
                                                                          "transaction_id",
                                                                          "producer_logical_function_run_id",
                                                                          "function_param_pos",
                                                                          "triggered_on",
                                                                          "triggered_by_id",
                                                                          "collection",
                                                                          "physical_table_data_version_id",
                                                                          "name",
                                                                          "table_version_id",
                                                                          "function_version_id",
                                                                          "function_version_patch_id",
                                                                          "physical_function_run_id",
                                                                          "started_on",
                                                                          "ended_on",
                                                                          "status",
                                                                          "physical_status",
                                                                          "function"};

// The page of the rows in statement order, turned into the records the answer carries; its cursors
// are the rows' own texts of the cursor column.
template <class T, class Row, std::size_t N, class Convert>
Result<ListResponse<T>> page_of(const objects::ListParams& params, const objects::ListQueryParams& query,
                                std::vector<Row> rows, const std::array<std::string_view, N>& cursor_columns,
                                Convert convert) {
  // Each callback takes one row: the first gives its id text, the second the text of a column, the
  // third the record. The last two capture parameters of page_of by reference, which holds because
  // page_of returns a finished result and not an awaitable.
  return objects::list_page<T>(
      params, query, std::move(rows),
      [](const Row& row) { return objects::detail::cursor_value_text(row.id); }, // dated ids with their zero padding
      [&](const Row& row, std::string_view column) {
        // A column without a text gives an empty cursor value, so it does not fail the page.
        return objects::cursor_text(row, column, cursor_columns).value_or(std::string());
      },
      [&](const Row& row) { return convert(row); });
}

// Both converters return the outcome of build() as a Result, so a row that makes no valid record
// reaches list_page as an error.
Result<records::Table> table_of(const records::TableDBWithNames& row) { return records::table_from_row(row).build(); }
Result<records::TableDataVersion> data_version_of(const records::TableDataVersionDBWithNames& row) {
  return records::table_data_version_from_row(row).build();
}

// The current tables meeting the list's filters and the service's own conditions, one page.
asio::awaitable<Result<ListResponse<records::Table>>>
list_current_tables(TableDb& db, const objects::ListParams& params, std::span<const ListCondition> conditions) {
  // This coroutine keeps references and a view of the conditions, not copies. Its callers await it
  // in the statement that calls it, so the request and the conditions are still there when the
  // query runs. The list parameters are checked first, so bad ones cost no query.
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, current_table_list_definition()));
  QX_CO_TRY(auto rows, co_await queries::current_table_page(db, query, conditions));
  co_return page_of<records::Table>(params, query, std::move(rows), objects::cursor_columns::table, table_of);
}

// Passes no conditions of its own, so the status and system tests that list_collection_tables adds
// are not applied here.
asio::awaitable<Result<ListResponse<records::Table>>> list_project_tables(TableListAllService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  co_return co_await list_current_tables(*ctx.connection, ctx.request.list_params, {});
}

asio::awaitable<Result<ListResponse<records::Table>>> list_collection_tables(TableListByCollectionService::Ctx& ctx) {
  // The conditions below compare the id found here. A collection that is not found ends the
  // request with an error, not with an empty page.
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(*ctx.connection, ctx.request.params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  // Active or frozen (the codes are "A", "F" and "D"), and never a system table.
  const std::array<ListCondition, 3> conditions = {
      ListCondition::compare("collection_id", ListCondition::Op::Eq, queries::key_sql_value(collection.id)),
      ListCondition::compare("status", ListCondition::Op::Ne, objects::SqlValue(std::string("D"))),
      ListCondition::compare("system", ListCondition::Op::Eq, objects::SqlValue(std::in_place_type<bool>, false))};
  // Of four tables in the collection with the statuses "A", "F", "D" and "A", the last a system
  // table, the first two remain. The array lives in this coroutine's frame, which lasts until the
  // awaited listing ends.
  co_return co_await list_current_tables(*ctx.connection, ctx.request.list_params, conditions);
}

// The definition of each table in force at the time (the newest one defined by then, the larger id
// on a tie), when it is active or frozen and not a system table; of one collection when given.
asio::awaitable<Result<ListResponse<records::Table>>>
list_tables_at(TableDb& db, const objects::ListParams& params, const objects::AtTime& at,
               const std::optional<objects::CollectionId>& collection) {
  // Takes the full definition and not the current one, because older definitions count here. A
  // table defined as active at 10 and marked "D" at 20 is listed for the time 15 and left out for
  // 25.
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::table_list_definition));
  QX_CO_TRY(auto rows, co_await queries::table_page_at(db, query, at, collection));
  co_return page_of<records::Table>(params, query, std::move(rows), objects::cursor_columns::table, table_of);
}

asio::awaitable<Result<ListResponse<records::Table>>> list_project_tables_at(TableListAtService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  // No collection is given, so the tables of the whole project are candidates.
  co_return co_await list_tables_at(*ctx.connection, ctx.request.list_params, ctx.request.params.at, std::nullopt);
}

asio::awaitable<Result<ListResponse<records::Table>>>
list_collection_tables_at(TableListByCollectionAtService::Ctx& ctx) {
  // The lookup takes no time: the collection must be active now, even when the tables are asked
  // for at an earlier time.
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(*ctx.connection, ctx.request.params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  // The id becomes a temporary optional, bound to a reference parameter. It lives until the end of
  // this statement, and so until the awaited listing is done; awaiting in a later statement would
  // leave the reference dangling.
  co_return co_await list_tables_at(*ctx.connection, ctx.request.list_params, ctx.request.params.at, collection.id);
}

// The table's logical data versions triggered at or before the time, one page.
asio::awaitable<Result<ListResponse<records::TableDataVersion>>>
list_table_data_versions(TableDb& db, const objects::TableId& table_id, const objects::TriggeredOn& triggered_on,
                         const objects::ListParams& params, const objects::ListQueryParams& query) {
  QX_CO_TRY(auto rows, co_await queries::table_data_version_page(db, query, table_id, triggered_on));
  co_return page_of<records::TableDataVersion>(params, query, std::move(rows), data_version_cursor_columns,
                                               data_version_of);
}

asio::awaitable<Result<ListResponse<records::TableDataVersion>>>
list_data_versions(TableDataVersionListService::Ctx& ctx) {
  const tables::TableDataVersionAtIdName& params = ctx.request.params;
  // Only success counts here. The collection found is not kept, since the table lookup below takes
  // the reference from the request itself.
  QX_CO_CHECK(co_await projects::find_active_collection(*ctx.connection, params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  // The request's time becomes the latest trigger time: for 12:00, a version triggered at 12:00 is
  // listed and one triggered at 12:01 is not.
  const objects::TriggeredOn triggered_on(params.at.value());
  // No time goes into this lookup, so the table must be live now for its older versions to be
  // listed. The versions are then selected by its table_id.
  QX_CO_TRY(auto table, co_await queries::current_live_table(*ctx.connection, params.collection, params.table));
  QX_CO_TRY(auto query,
            objects::ListQueryParams::build(ctx.request.list_params, objects::table_data_version_list_definition));
  co_return co_await list_table_data_versions(*ctx.connection, table.table_id, triggered_on, ctx.request.list_params,
                                              query);
}

} // namespace

// Both pointers are moved into the service, which shares in owning what they point to. The handler
// is a plain function without state, so what a request needs comes in through its Ctx; the
// functions below follow the same pattern.
TableListAllService table_list_all_service(std::shared_ptr<database::ServingPool> pool,
                                           std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableListAllService(std::move(pool), std::move(rbac), list_project_tables);
}

TableListByCollectionService table_list_by_collection_service(std::shared_ptr<database::ServingPool> pool,
                                                              std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableListByCollectionService(std::move(pool), std::move(rbac), list_collection_tables);
}

// In spite of the shorter name, this is the project's listing at a time. The current tables come
// from table_list_all_service.
TableListAtService table_list_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableListAtService(std::move(pool), std::move(rbac), list_project_tables_at);
}

TableListByCollectionAtService table_list_by_collection_at_service(std::shared_ptr<database::ServingPool> pool,
                                                                   std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableListByCollectionAtService(std::move(pool), std::move(rbac), list_collection_tables_at);
}

TableDataVersionListService table_data_version_list_service(std::shared_ptr<database::ServingPool> pool,
                                                            std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableDataVersionListService(std::move(pool), std::move(rbac), list_data_versions);
}

} // namespace qx::tables

// These lines stand at global scope, after the namespace is closed, so each service type is named
// in full.
QX_SERVICE_ENVELOPE(qx::tables::TableListAllService);
QX_SERVICE_ENVELOPE(qx::tables::TableListByCollectionService);
QX_SERVICE_ENVELOPE(qx::tables::TableListAtService);
QX_SERVICE_ENVELOPE(qx::tables::TableListByCollectionAtService);
QX_SERVICE_ENVELOPE(qx::tables::TableDataVersionListService);
