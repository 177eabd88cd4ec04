/*
 * Builds the statements that read functions and what belongs to them (tables, dependencies,
 * triggers, workers), plus the update that marks a bundle ready. Reads of the present go through
 * current_select or plain selects, while reads as of a time go through historic_select with a
 * Versioned pair of current and history relations. The small condition helpers supply the key
 * part, and the state part travels as a separate argument, where nullopt means that no status is
 * filtered. Functions returning a Result can fail before there is a statement to run; the others
 * hand one back directly.
 */
#include "qx/queries/functions_statements.hpp"

#include <optional>
#include <string>
#include <vector>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/catalog_parts.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/schema/state_conditions.hpp"

namespace qx::queries {

namespace {

// Table, dependency and trigger histories keyed by their lasting identity, newest id first.
const Versioned<records::TableDB>& function_tables_history() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for callers that hold it.
  static const Versioned<records::TableDB> v{relations::tables_current, relations::tables, "table_id", "id"};
  return v;
}
const Versioned<records::DependencyDB>& function_dependencies_history() {
  static const Versioned<records::DependencyDB> v{
      relation<records::DependencyDB, objects::DependencyColumns>("dependencies_current"), relations::dependencies,
      "dependency_id", "id"};
  return v;
}
const Versioned<records::TriggerDBWithNames>& function_triggers_history() {
  static const Versioned<records::TriggerDBWithNames> v{relations::triggers_current_with_names,
                                                        relations::triggers_with_names, "trigger_id", "id"};
  return v;
}
// The same trigger history without the joined names, for reads that need only the trigger's own
// columns.
const Versioned<records::TriggerDB>& function_triggers_plain_history() {
  static const Versioned<records::TriggerDB> v{
      relation<records::TriggerDB, objects::TriggerColumns>("triggers_current"), relations::triggers, "trigger_id",
      "id"};
  return v;
}

constexpr auto function_workers_with_names = relation<records::WorkerDBWithNames, objects::WorkerWithNamesColumns>();

template <class T> Sql function_column_is(std::string_view column, const T& value) {
  return eq(Sql::ident(column), Sql::value(field_sql_value(value)));
}

Sql function_text_is(std::string_view column, const std::string& value) {
  // The variant's alternative is spelled out, so the value is bound as text whatever other
  // alternatives could be built from a string.
  return eq(Sql::ident(column), Sql::value(objects::SqlValue(std::in_place_type<std::string>, value)));
}

Sql function_flag_is(std::string_view column, bool value) {
  // Naming the bool alternative keeps the flag from being bound as some other type it could
  // convert to.
  return eq(Sql::ident(column), Sql::value(objects::SqlValue(std::in_place_type<bool>, value)));
}

// A function and not a constant, because callers hand the condition over as a value of their own.
Sql function_live_status() { return condition_sql(schema::functions_with_names_not_deleted()); }

Sql function_owner_is(const objects::FunctionId& function) {
  return eq(Sql::ident("function_id"), Sql::value(key_sql_value(function)));
}

} // namespace

// ---- function versions ---------------------------------------------------------------------------

Result<SqlStatement> live_current_function(const objects::CollectionIdName& collection,
                                           const objects::FunctionIdName& function) {
  const auto& relation = relations::functions_current_with_names;
  // A failure while turning the collection and function into conditions returns here, before a
  // statement is built.
  auto keys = QX_TRY(collection_keys_condition(relation, collection, function));
  return current_select(relation, std::move(keys), function_live_status()).statement();
}

// Takes a collection id and a name already resolved to their types, so unlike
// live_current_function it has no key step that can fail.
SqlStatement first_live_current_function_named(const objects::CollectionId& collection,
                                               const objects::FunctionName& name) {
  const auto& relation = relations::functions_current_with_names;
  Sql condition = all_of({function_column_is("collection_id", collection), function_column_is("name", name)});
  Select select = current_select(relation, std::move(condition), function_live_status());
  select.limit(1);
  return select.statement();
}

SqlStatement live_function_at(const objects::CollectionId& collection, const objects::FunctionIdName& function,
                              const objects::AtTime& at) {
  // is_id() decides which of the two optionals is read, so the other is not dereferenced. A
  // function given by id matches on function_id and is found even after a rename; one given by
  // name matches the name a row carries.
  Sql named = function.is_id() ? function_column_is("function_id", *function.id())
                               : function_column_is("name", *function.name());
  Sql condition = all_of({function_column_is("collection_id", collection), std::move(named)});
  Select select = historic_select(versioned::functions_with_names, std::move(condition), at, function_live_status());
  select.limit(1);
  return select.statement();
}

// Differs from live_function_at in taking the collection by id or name, which is why building the
// keys can fail and a Result comes back.
Result<SqlStatement> function_not_deleted_at(const objects::CollectionIdName& collection,
                                             const objects::FunctionIdName& function, const objects::AtTime& at) {
  const auto& functions = versioned::functions_with_names;
  auto keys = QX_TRY(collection_keys_condition(functions.history, collection, function));
  Select select =
      historic_select(functions, std::move(keys), at, condition_sql(schema::functions_with_names_not_deleted()));
  select.limit(1);
  return select.statement();
}

SqlStatement function_named_at(const objects::CollectionId& collection, const objects::FunctionName& name,
                               const objects::AtTime& at) {
  Sql condition = all_of({function_column_is("collection_id", collection), function_column_is("name", name)});
  // No state condition is passed, so nothing here drops a deleted function: a caller that needs a
  // live one has to look at the status of the row.
  Select select = historic_select(versioned::functions_with_names, std::move(condition), at, std::nullopt);
  select.limit(1);
  return select.statement();
}

SqlStatement undeleted_function_version_with_names(const objects::FunctionVersionId& version) {
  SqlStatement statement{"SELECT * FROM \"function_versions__with_names\" WHERE \"id\" = ", {}};
  // The order matters: the text so far ends just after the equals sign, so the value has to be
  // bound before the status test is appended. The finished condition reads as id = the bound value
  // AND NOT (status = 'D'). A row whose status were NULL would not pass either, since NOT of an
  // unknown result is still unknown in SQL.
  statement.bind(objects::SqlValue(std::in_place_type<std::string>, version.text()));
  statement.text += " AND NOT (\"status\" = 'D')";
  return statement;
}

// ---- what a function read shows ------------------------------------------------------------------

SqlStatement user_tables_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  return historic_select(versioned::tables_with_names, function_owner_is(function), at,
                         condition_sql(schema::tables_not_deleted_by_system(false)))
      .statement();
}

SqlStatement active_triggers_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  return historic_select(function_triggers_history(), function_owner_is(function), at,
                         condition_sql(schema::triggers_active()))
      .statement();
}

SqlStatement declared_dependencies_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  // Dependencies flagged as system are left out, so the result holds only those that are both
  // active and not system ones. dependencies_of_function_at applies neither test.
  Sql declared = all_of({condition_sql(schema::dependencies_with_names_active()), function_flag_is("system", false)});
  return historic_select(versioned::dependencies_with_names, function_owner_is(function), at, std::move(declared))
      .statement();
}

SqlStatement enabled_trigger_workers_of_version(const objects::FunctionVersionId& version) {
  const auto& relation = function_workers_with_names;
  // Only these two worker types are wanted; a worker of another type is skipped even when it is
  // enabled for the same version.
  const objects::SqlValue kinds[] = {objects::to_sql_value(objects::WorkerType::CronTrigger),
                                     objects::to_sql_value(objects::WorkerType::StageTrigger)};
  Select select;
  select.columns(relation.columns)
      .from(relation.name)
      .where(eq(Sql::ident("function_version_id"), Sql::value(key_sql_value(version))))
      .where(function_flag_is("worker_enabled", true))
      .where(in_list(Sql::ident("worker_type"), std::span<const objects::SqlValue>(kinds)))
      .order_by(Sql::ident("id"), Direction::Desc);
  return select.statement();
}

// ---- topology as of a time -----------------------------------------------------------------------

SqlStatement tables_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  // The topology reads from here on pass no state condition, unlike the reads above that show a
  // function to its users. A caller gets rows whatever their status and has to tell deleted ones
  // apart itself.
  return historic_select(function_tables_history(), function_column_is("function_id", function), at, std::nullopt)
      .statement();
}

SqlStatement dependencies_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  return historic_select(function_dependencies_history(), function_column_is("function_id", function), at, std::nullopt)
      .statement();
}

SqlStatement triggers_of_function_at(const objects::FunctionId& function, const objects::AtTime& at) {
  return historic_select(function_triggers_history(), function_column_is("function_id", function), at, std::nullopt)
      .statement();
}

SqlStatement tables_of_collection_named_at(const objects::CollectionId& collection,
                                           std::span<const objects::SqlValue> names, const objects::AtTime& at) {
  // The name list is matched within one collection only; for tables spread over several
  // collections, tables_of_pairs_at keeps collection and name together.
  Sql condition = all_of({function_column_is("collection_id", collection), in_list(Sql::ident("name"), names)});
  return historic_select(versioned::tables_with_names, std::move(condition), at, std::nullopt).statement();
}

// Each pair becomes its own AND, and the ANDs are joined by OR. With the pairs (a, x) and (b, y),
// the table y in collection a does not match, which two separate lists of collections and names
// would let through.
SqlStatement tables_of_pairs_at(std::span<const std::pair<std::string, std::string>> pairs, const objects::AtTime& at) {
  std::vector<Sql> each;
  each.reserve(pairs.size());
  for (const auto& [collection, table] : pairs)
    each.push_back(all_of({function_text_is("collection", collection), function_text_is("name", table)}));
  return historic_select(versioned::tables_with_names, any_of(std::span<const Sql>(each)), at, std::nullopt)
      .statement();
}

SqlStatement triggers_on_tables_at(std::span<const objects::SqlValue> table_ids, const objects::AtTime& at) {
  // Selects by the table that fires the trigger, not by the function that owns it, so the triggers
  // of many functions can come back for one table.
  return historic_select(function_triggers_plain_history(), in_list(Sql::ident("trigger_by_table_id"), table_ids), at,
                         std::nullopt)
      .statement();
}

// ---- what a version holds -----------------------------------------------------------------------

SqlStatement tables_of_version(const objects::FunctionVersionId& version) {
  const auto& tables = relations::tables;
  Select select;
  select.columns(tables.columns)
      .from(tables.name)
      .where(eq(Sql::ident("function_version_id"), Sql::value(key_sql_value(version))))
      .order_by(Sql::ident("id"), Direction::Desc);
  return select.statement();
}

Result<SqlStatement> workers_of_version(const objects::FunctionVersionId& version) {
  const Live<records::WorkerDB> live{relation<records::WorkerDB, objects::WorkerColumns>()};
  return live_statement(live, version);
}

// ---- bundles -------------------------------------------------------------------------------------

Result<SqlStatement> mark_bundle_ready(const objects::BundleId& bundle, const objects::CollectionId& collection) {
  Update update = update_of<objects::BundleColumns>();
  // Both ids have to match, so a bundle id paired with the wrong collection updates no row and
  // leaves the bundle as it was. The earlier status is not tested, so marking a bundle twice ends
  // in the same state.
  update.set("status", field_sql_value(objects::BundleStatus::Ready))
      .where(all_of({function_column_is("id", bundle), function_column_is("collection_id", collection)}));
  return update.statement();
}

} // namespace qx::queries
