/*
 * Builds the SQL that creates, changes and retires projects and collections, and that finds the
 * tables, functions, dependencies and triggers belonging to them. The functions that return a
 * statement touch no database: they assemble text and values, and the caller runs the result. The
 * coroutines at the end do run their queries, by handing a prepared select and a span of ids to
 * chunked_select. No state is kept between calls, so the order of statements and the transaction
 * around them are the caller's to arrange.
 */
#include "qx/queries/projects_statements.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::queries {

namespace {

// Same record and columns as relations::dependencies, but read under another relation name, so
// rows from either decode alike.
constexpr auto project_dependencies_current =
    relation<records::DependencyDB, objects::DependencyColumns>("dependencies_current");
// The name stored here also goes into the trigger conditions below, so a change of name reaches
// the FROM clause and the condition together.
constexpr auto project_triggers_current = relation<records::TriggerDB, objects::TriggerColumns>("triggers_current");

// Despite the name, the condition compares the collection_id column with the given id; no project
// is involved.
Sql project_of_collection(const objects::CollectionId& id) {
  return eq(Sql::ident("collection_id"), Sql::value(field_sql_value(id)));
}

// Returns the Select still open rather than a finished statement. That lets the
// live_*_of_collection functions finish it at once, while the coroutines pass it on to be narrowed
// by ids. The column list comes from the relation, which keeps the selected columns in step with
// the record R.
template <class R> Select project_rows_where(const Relation<R>& relation, Sql condition) {
  Select select;
  select.columns(relation.columns).from(relation.name).where(std::move(condition));
  return select;
}

} // namespace

// ---- projects ------------------------------------------------------------------------------------

SqlStatement every_active_project() {
  // No condition is added, because the restriction to active projects rests entirely on the
  // relation being read. Rows come in descending id order, with no limit on their number.
  const auto& projects = relations::projects_active;
  Select select;
  select.columns(projects.columns).from(projects.name).order_by(Sql::ident("id"), Direction::Desc);
  return select.statement();
}

// A failure in key_condition leaves through QX_TRY before any SELECT is built, so an error here
// means no statement, not an empty result. A name that matches nothing still gives a valid
// statement, which returns zero rows.
Result<SqlStatement> first_active_project_named(const objects::ProjectName& name) {
  const auto& projects = relations::projects_active;
  auto condition = QX_TRY(key_condition(projects, name));
  Select select;
  select.columns(projects.columns).from(projects.name).where(std::move(condition)).limit(1);
  return select.statement();
}

// FOR SHARE lets several transactions hold the project row at once, but makes one that wants to
// update or delete it wait. The lock ends with the transaction, so this must run in the same
// transaction as the work that relies on the project staying active.
Result<SqlStatement> active_project_for_share(const objects::ProjectId& project) {
  const auto& projects = relations::projects_active;
  auto condition = QX_TRY(key_condition(projects, project));
  Select select;
  select.columns(projects.columns).from(projects.name).where(std::move(condition));
  return (select.sql() + Sql(" FOR SHARE")).statement();
}

// Takes the exclusive counterpart of the FOR SHARE lock above: a holder of either makes a request
// for the other on the same row wait. Only the id is read, since the lock is the purpose. The
// relation comes from ProjectCreateColumns, not projects_active.
SqlStatement lock_project_for_delete(const objects::ProjectId& project) {
  Select select;
  select.column(Sql::ident("id"));
  from_relation<objects::ProjectCreateColumns>(select).where(fixed_key_condition("id", project));
  return (select.sql() + Sql(" FOR UPDATE")).statement();
}

// With a limit of one and no ordering, the result tells whether the project has an active
// collection, but which one comes back is unspecified.
SqlStatement first_active_collection_of_project(const objects::ProjectId& project) {
  const auto& collections = relations::collections_active;
  Select select;
  select.columns(collections.columns).from(collections.name).where(fixed_key_condition("project_id", project)).limit(1);
  return select.statement();
}

// The values are positional and must follow the column order of ProjectCreateColumns. The pair at
// and by is written twice, so a new row carries the same time and user in both places. The ninth
// value is a null typed as text; adding or moving a column means changing this list too.
Result<SqlStatement> insert_project(const objects::ProjectId& project, const objects::ProjectName& name,
                                    const objects::Description& description, const objects::BasePath& base_path,
                                    const objects::AtTime& at, const objects::UserId& by) {
  Insert insert = insert_into<objects::ProjectCreateColumns>();
  insert.values({field_sql_value(project), field_sql_value(name), field_sql_value(description),
                 field_sql_value(base_path), field_sql_value(at), field_sql_value(by), field_sql_value(at),
                 field_sql_value(by), objects::SqlValue(objects::SqlNull{objects::SqlKind::Text})});
  return insert.statement();
}

// Adds one row of values per group to a single INSERT, so the groups are stored together or not at
// all.
Result<SqlStatement> insert_groups(std::span<const records::GroupDB> groups) {
  Insert insert = insert_into<objects::GroupColumns>();
  for (const records::GroupDB& group : groups)
    insert.values(record_values(group));
  return insert.statement();
}

// Writes four columns only; the base path given at creation is not among them. The row is matched
// by id alone, so an unknown id updates zero rows without an SQL error.
Result<SqlStatement> update_project(const objects::ProjectId& project, const objects::ProjectName& name,
                                    const objects::Description& description, const objects::AtTime& at,
                                    const objects::UserId& by) {
  Update update = update_of<objects::ProjectCreateColumns>();
  update.set("name", field_sql_value(name));
  update.set("description", field_sql_value(description));
  update.set("modified_on", field_sql_value(at));
  update.set("modified_by_id", field_sql_value(by));
  update.where(fixed_key_condition("id", project));
  return update.statement();
}

// Retiring keeps the row and renames it. With new_name "sales_1" and former_name "sales", name
// becomes sales_1 and name_when_deleted becomes sales. new_name is a plain string, so it does not
// pass through the ProjectName type as the former name does.
Result<SqlStatement> retire_project(const objects::ProjectId& project, const std::string& new_name,
                                    const objects::AtTime& at, const objects::UserId& by,
                                    const objects::ProjectName& former_name) {
  Update update = update_of<objects::ProjectDeleteColumns>();
  update.set("name", objects::SqlValue(std::in_place_type<std::string>, new_name));
  update.set("modified_on", field_sql_value(at));
  update.set("modified_by_id", field_sql_value(by));
  update.set("name_when_deleted", field_sql_value(former_name));
  update.where(fixed_key_condition("id", project));
  return update.statement();
}

// ---- collections ---------------------------------------------------------------------------------

Result<SqlStatement> first_active_collection_named(const objects::CollectionName& name) {
  const auto& active = relations::collections_active;
  auto condition = QX_TRY(key_condition(active, name));
  Select select;
  select.columns(active.columns).from(active.name).where(std::move(condition)).limit(1);
  return select.statement();
}

// base_path is set whether or not the optional holds a value, so an empty one does not mean "leave
// the column alone". A caller that wants to keep the path has to pass it again.
Result<SqlStatement> update_collection(const objects::CollectionId& collection, const objects::CollectionName& name,
                                       const objects::Description& description,
                                       const std::optional<objects::BasePath>& base_path, const objects::AtTime& at,
                                       const objects::UserId& by) {
  Update update = update_of<objects::CollectionUpdateColumns>();
  update.set("name", field_sql_value(name))
      .set("description", field_sql_value(description))
      .set("modified_on", field_sql_value(at))
      .set("modified_by_id", field_sql_value(by))
      .set("base_path", field_sql_value(base_path))
      .where(eq(Sql::ident("id"), Sql::value(field_sql_value(collection))));
  return update.statement();
}

// Works like retire_project, except that the replacement name is itself a CollectionName.
Result<SqlStatement> retire_collection(const objects::CollectionId& collection, const objects::CollectionName& new_name,
                                       const objects::AtTime& at, const objects::UserId& by,
                                       const objects::CollectionName& former_name) {
  Update update = update_of<objects::CollectionDeleteColumns>();
  update.set("name", field_sql_value(new_name))
      .set("modified_on", field_sql_value(at))
      .set("modified_by_id", field_sql_value(by))
      .set("name_when_deleted", field_sql_value(former_name))
      .where(eq(Sql::ident("id"), Sql::value(field_sql_value(collection))));
  return update.statement();
}

Result<SqlStatement> stop_trigger_workers_of_collection(const objects::CollectionId& collection) {
  using objects::WorkerType;
  Update update = update_of<objects::WorkerColumns>();
  // The two worker types must stay grouped inside any_of. AND binds tighter than OR in SQL, so a
  // flat condition would also match stage trigger workers of other collections.
  update.set("status", key_sql_value(objects::WorkerStatus::StopScheduled))
      .where(all_of({project_of_collection(collection),
                     any_of({eq(Sql::ident("worker_type"), Sql::value(key_sql_value(WorkerType::CronTrigger))),
                             eq(Sql::ident("worker_type"), Sql::value(key_sql_value(WorkerType::StageTrigger)))})}));
  return update.statement();
}

// Both parts must hold: the collection matches and the table is not deleted. Reading
// tables_current rather than tables keeps older versions out of the result.
SqlStatement live_tables_of_collection(const objects::CollectionId& collection) {
  const Sql live = all_of({project_of_collection(collection), condition_sql(schema::tables_not_deleted())});
  return project_rows_where(relations::tables_current, live).statement();
}

SqlStatement live_functions_of_collection(const objects::CollectionId& collection) {
  const Sql live = all_of({project_of_collection(collection), condition_sql(schema::functions_not_deleted())});
  return project_rows_where(relations::functions_current, live).statement();
}

Select active_current_dependencies_select() {
  return project_rows_where(project_dependencies_current, condition_sql(schema::dependencies_active()));
}

Select active_current_functions_select() {
  return project_rows_where(relations::functions_current, condition_sql(schema::functions_active()));
}

// Differs from active_current_triggers_select only in the status condition, not deleted here
// against active there; choose by which statuses the caller must see.
Select live_current_triggers_select() {
  return project_rows_where(project_triggers_current,
                            condition_sql(schema::triggers_not_deleted(), project_triggers_current.name));
}

Select active_current_triggers_select() {
  return project_rows_where(project_triggers_current,
                            condition_sql(schema::triggers_active(), project_triggers_current.name));
}

// None of the keys runs no statement.
asio::awaitable<Result<std::vector<records::DependencyDB>>>
active_dependencies_on_tables(CatalogConnection& db, std::span<const objects::TableId> tables) {
  // The span is not copied, so the ids it views must outlive the awaited call.
  if (tables.empty())
    co_return std::vector<records::DependencyDB>{};
  const Select prepared = active_current_dependencies_select();
  co_return co_await chunked_select(db, project_dependencies_current, prepared, tables);
}

asio::awaitable<Result<std::vector<records::DependencyDB>>>
active_dependencies_of_functions(CatalogConnection& db, std::span<const objects::FunctionId> functions) {
  if (functions.empty())
    co_return std::vector<records::DependencyDB>{};
  const Select prepared = active_current_dependencies_select();
  // The prepared select is the same as for tables; the key type, FunctionId instead of TableId, is
  // what makes the lookup go by function.
  co_return co_await chunked_select(db, project_dependencies_current, prepared, functions);
}

asio::awaitable<Result<std::vector<records::FunctionDB>>>
active_current_functions(CatalogConnection& db, std::span<const objects::FunctionId> functions) {
  if (functions.empty())
    co_return std::vector<records::FunctionDB>{};
  // An id named again in a later chunk would read its function again, and freeze it twice.
  std::vector<objects::FunctionId> distinct;
  // The input size is the upper bound, reached when no id repeats, so push_back never reallocates.
  distinct.reserve(functions.size());
  // insert().second is true only for the first sighting. Ids A, B, A give distinct = A, B, in
  // order of first appearance.
  std::unordered_set<objects::FunctionId> seen;
  for (const objects::FunctionId& function : functions)
    if (seen.insert(function).second)
      distinct.push_back(function);
  const Select prepared = active_current_functions_select();
  // distinct lives in the coroutine frame, and co_await finishes the query before the frame lets
  // go of it, so the span stays valid throughout.
  co_return co_await chunked_select(db, relations::functions_current, prepared,
                                    std::span<const objects::FunctionId>(distinct));
}

asio::awaitable<Result<std::vector<records::TriggerDB>>>
live_triggers_of_tables(CatalogConnection& db, std::span<const objects::TableId> tables) {
  if (tables.empty())
    co_return std::vector<records::TriggerDB>{};
  const Select prepared = live_current_triggers_select();
  // Takes triggers that are not deleted, whereas active_triggers_of_functions takes only active
  // ones.
  co_return co_await chunked_select(db, project_triggers_current, prepared, tables);
}

asio::awaitable<Result<std::vector<records::TriggerDB>>>
active_triggers_of_functions(CatalogConnection& db, std::span<const objects::FunctionId> functions) {
  if (functions.empty())
    co_return std::vector<records::TriggerDB>{};
  const Select prepared = active_current_triggers_select();
  co_return co_await chunked_select(db, project_triggers_current, prepared, functions);
}

} // namespace qx::queries
