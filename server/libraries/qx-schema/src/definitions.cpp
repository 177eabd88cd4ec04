// Bundles, functions and their patches; tables, dependencies and triggers: history tables with their
// current tables.

#include "objects.hpp"

namespace qx::schema::definitions {

using enum SqlType;

namespace {

// Builds the schema objects for bundles, functions, function patches, tables, dependencies and
// triggers: their tables, indexes, named views and database triggers. Apart from bundles, a kind's
// columns are written once in a TableDef function that both its history object and its current
// object call, so a column added there reaches both tables. The history object names the current
// table and its key in its trigger, and the current object must use the same two strings. The
// views read collections_resolved, and several also users, so those have to exist first. Callers
// get the objects through the factory functions at the end.
TableDef functions_table() {
  return {"functions",
          false,
          {not_null("id").pk(),
           not_null("project_id"),
           not_null("collection_id"),
           not_null("name"),
           not_null("description"),
           not_null("decorator"),
           not_null("runtime_values"),
           not_null("function_id"),
           null("base_path"),
           not_null("stage_id"),
           not_null("stage_base_path"),
           not_null("storage_version"),
           not_null("bundle_id"),
           not_null("snippet"),
           not_null("defined_on", Timestamptz),
           not_null("defined_by_id"),
           not_null("status"),
           null("connector"),
           null("connection"),
           column("enabled", Bool).defaults_to_true()},
          {},
          {references("collection_id", "collections")}};
}

// A patch row has no name, decorator, stage, connector or enabled column:
// function_versions__with_names takes those from the parent row. Because of the reference to
// functions, the parent version has to be stored before its patch.
TableDef function_patches_table() {
  return {"function_patches",
          false,
          {not_null("id").pk(), not_null("project_id"), not_null("parent_function_version_id"), not_null("function_id"),
           not_null("collection_id"), not_null("snippet"), not_null("bundle_id"), not_null("runtime_values"),
           not_null("description"), not_null("defined_on", Timestamptz), not_null("defined_by_id"), not_null("status")},
          {},
          {references("parent_function_version_id", "functions")}};
}

// Here id names one stored version, while table_id stays the same from version to version and
// becomes the key of tables_current. function_version_id points at a row of functions, so that
// version must be stored first; function_id may be null and has no reference. An insert that
// leaves out table_type stores R.
TableDef tables_table() {
  return {"tables",
          false,
          {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("table_id"),
           not_null("name"), null("function_id"), not_null("function_version_id"), null("function_param_pos", Integer),
           not_null("private", Bool), null("partitioned", Bool), not_null("defined_on", Timestamptz),
           not_null("defined_by_id"), not_null("status"), not_null("table_type").defaults_to("R")},
          {},
          {references("collection_id", "collections"), references("function_version_id", "functions")}};
}

// A dependency involves two collections, its own and the one of the table it reads. Only
// collection_id is declared as a reference; table_collection_id is resolved by the left join of
// other_collection_view, which gives a null name when nothing matches.
TableDef dependencies_table() {
  return {"dependencies",
          false,
          {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("dependency_id"),
           not_null("function_id"), not_null("table_collection_id"), not_null("table_function_id"),
           not_null("table_id"), not_null("table_versions"), not_null("dep_pos", Integer), not_null("status"),
           not_null("defined_on", Timestamptz), not_null("defined_by_id"), not_null("system", Bool)},
          {},
          {references("collection_id", "collections")}};
}

// The trigger_by columns describe the other side of the trigger. As with dependencies, only the
// trigger's own collection_id is a declared reference. system is never null, so the filter of
// triggers__read has no third outcome to handle.
TableDef triggers_table() {
  return {"triggers",
          false,
          {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("trigger_id"),
           not_null("function_id"), not_null("trigger_by_collection_id"), not_null("trigger_by_function_id"),
           not_null("trigger_by_table_id"), not_null("status"), not_null("defined_on", Timestamptz),
           not_null("defined_by_id"), not_null("system", Bool)},
          {},
          {references("collection_id", "collections")}};
}

// Makes one index per column set, in the order given, and derives its name from the columns. For
// functions and the set function_id, defined_on, id the name is
// functions___function_id__defined_on__id___idx. Changing the columns or their order therefore
// changes the index name as well.
std::vector<IndexDef> indexes_on(const std::string& table, std::initializer_list<std::vector<std::string>> column_sets,
                                 std::string_view prefix = {}) {
  std::vector<IndexDef> out;
  // The prefix replaces the table only in the index name; the index itself is still placed on the
  // table.
  const std::string base = prefix.empty() ? table : std::string(prefix);
  for (const auto& columns : column_sets) {
    std::string name = base + "___";
    // Two underscores go between columns and none before the first, while three set off the table
    // and the idx ending. Column names hold single underscores themselves, so the longer runs keep
    // the parts of a name apart.
    for (std::size_t i = 0; i < columns.size(); ++i)
      name += (i ? "__" : "") + columns[i];
    out.push_back({name + "___idx", table, columns});
  }
  return out;
}

// Serves both functions and functions_current, which have the same columns. The joins are left
// joins, so a version keeps its row even when its collection or user is not found. It reads
// collections_resolved instead of collections_active, because a version of a deleted collection
// must still show the collection's name, together with collection_deleted.
ViewDef functions_view(const std::string& t) {
  return {t + "__with_names", "SELECT " + quote(t) + ".*, " + col("collections_resolved", "name") +
                                  " AS \"collection\", " + col("collections_resolved", "deleted") +
                                  " AS \"collection_deleted\", " + col("collections_resolved", "group_id") +
                                  " AS \"group_id\", " + name_or_id("users", t, "defined_by_id") +
                                  " AS \"defined_by\" FROM " + quote(t) + " LEFT JOIN \"collections_resolved\" ON " +
                                  col(t, "collection_id") + " = " + col("collections_resolved", "id") +
                                  " LEFT JOIN \"users\" ON " + col(t, "defined_by_id") + " = " + col("users", "id")};
}

// The system column is computed from function_param_pos: -1 gives true, 0 gives false, and a null
// position gives null. The function's name is joined through function_version_id to the history
// table functions, also for tables_current, so it is the name held by the very version that the
// row cites, not the name of a later one.
ViewDef tables_view(const std::string& t) {
  return {t + "__with_names", "SELECT " + quote(t) + ".*, " + col(t, "function_param_pos") + " < 0 AS \"system\", " +
                                  name_or_id("users", t, "defined_by_id") + " AS \"defined_by\", " +
                                  col("collections_resolved", "name") + " AS \"collection\", " +
                                  col("collections_resolved", "deleted") + " AS \"collection_deleted\", " +
                                  col("functions", "name") + " AS \"function\" FROM " + quote(t) +
                                  " LEFT JOIN \"collections_resolved\" ON " + col(t, "collection_id") + " = " +
                                  col("collections_resolved", "id") + " LEFT JOIN \"functions\" ON " +
                                  col(t, "function_version_id") + " = " + col("functions", "id") +
                                  " LEFT JOIN \"users\" ON " + col(t, "defined_by_id") + " = " + col("users", "id")};
}

// The named view of a definition that refers to a second collection through `other_column`.
ViewDef other_collection_view(const std::string& t, const std::string& other_column, const std::string& alias) {
  // collections_resolved is joined twice, so the second join needs its own alias. That alias is
  // also the name of the output column: trigger_by_collection both names the join and heads the
  // column with the other collection's name. It must differ from collection, which the view
  // already uses. collection_deleted speaks of the row's own collection only.
  return {t + "__with_names",
          "SELECT " + quote(t) + ".*, " + col("collections_resolved", "name") + " AS \"collection\", " +
              col("collections_resolved", "deleted") + " AS \"collection_deleted\", " + col(alias, "name") + " AS " +
              quote(alias) + " FROM " + quote(t) + " LEFT JOIN \"collections_resolved\" ON " + col(t, "collection_id") +
              " = " + col("collections_resolved", "id") + " LEFT JOIN \"collections_resolved\" AS " + quote(alias) +
              " ON " + col(t, other_column) + " = " + col(alias, "id")};
}

// Bundles have a single table with no current counterpart, hence no trigger or seeding of one.
class BundlesObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {
        {"bundles",
         false,
         {not_null("id").pk(), not_null("project_id"), not_null("collection_id"), not_null("hash"),
          not_null("base_path"), not_null("status"), not_null("created_on", Timestamptz), not_null("created_by_id")},
         {},
         {references("collection_id", "collections")}}};
  }
  // PostgreSQL does not index the referencing side of a foreign key by itself, so without this
  // index finding a collection's bundles, or checking them when a collection is deleted, would
  // read the whole table.
  std::vector<IndexDef> create_indexes() const override { return indexes_on("bundles", {{"collection_id"}}); }
};

// The history of functions: one row per version, with function_id shared by the versions of one
// function.
class FunctionsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {functions_table()}; }
  // The set function_id, defined_on, id lists a function's versions in time order, with id
  // settling equal times. Its leading column also serves a lookup by function_id alone, so there
  // is no separate index for that.
  std::vector<IndexDef> create_indexes() const override {
    // A function's versions by its name in the collection: a registration looks the name up among every
    // version of the collection's functions. The run lists ordered by their function's name read the
    // versions in its order.
    return indexes_on(
        "functions",
        {{"collection_id"}, {"function_id", "defined_on", "id"}, {"collection_id", "name"}, {"name", "id"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override { return {functions_view("functions")}; }
  // The table name and key given here must be those of FunctionsCurrentObject. If one side is
  // changed alone, the trigger writes to a table or a key that does not exist.
  std::vector<TriggerDef> current_trigger() const override {
    return {current_upsert(functions_table(), "functions_current", "function_id")};
  }
  // Uses the same target and key as the trigger, and also names defined_on, the time that tells
  // one version of a function from the next.
  std::vector<SeedCurrentDef> seed_current() const override {
    return {seed_current_of(functions_table(), "functions_current", "function_id", "defined_on")};
  }
};

// Takes its columns from functions_table, so it cannot drift from the history table. The key
// passed to current is function_id, the value that versions share, and not id, which differs from
// version to version.
class FunctionsCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {functions_table().current("functions_current", "function_id")};
  }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("functions_current", {{"collection_id"}, {"status"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override { return {functions_view("functions_current")}; }
};

// Patches are looked up in two ways, each in time order: by function across its versions, and by
// the one version they patch. The second index ends with id to order patches defined at the same
// time.
class FunctionPatchesObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {function_patches_table()}; }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("function_patches",
                      {{"function_id", "defined_on"}, {"parent_function_version_id", "defined_on", "id"}});
  }
  // The key is the parent version and not the function: with versions v1 and v2 of one function,
  // each has its own entry in function_patches_current. Unlike the current_upsert calls of the
  // other history tables, this one is also given defined_on. The second trigger is placed on
  // function_patches itself, so it concerns the history and not the current table.
  std::vector<TriggerDef> current_trigger() const override {
    return {newer_wins_upsert(function_patches_table(), "function_patches_current", "parent_function_version_id",
                              "defined_on"),
            insert_only("function_patches")};
  }
};

class FunctionPatchesCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {function_patches_table().current("function_patches_current", "parent_function_version_id")};
  }
};

// Declares a view and no table. The view lists function versions and patches together, so
// functions, function_patches, collections_resolved and users must exist before it is created.
class FunctionVersionsObject final : public SchemaTable {
  std::vector<ViewDef> create_views(SqlBackend) const override {
    // A parent with status D overrides its patch: parent D with patch A shows D, while any other
    // parent status leaves the patch's own status visible.
    const std::string patch_status = "CASE WHEN " + col("parent", "status") + " = 'D' THEN " + col("parent", "status") +
                                     " ELSE " + col("function_patches", "status") + " END";
    // UNION ALL matches columns by position, and names come from the first branch. That branch
    // gives the 20 columns of functions_table in their declared order, then collection, defined_by
    // and patch_of, 23 in all; the second must list the same 23 in the same order. A column added
    // to functions_table needs its place there too, or PostgreSQL refuses the view; swapping two
    // text columns would raise no error and mix up their values. The inner join loses no patch,
    // since each must refer to a stored parent. patch_of is null for a plain version.
    return {{"function_versions__with_names",
             "SELECT \"functions\".*, " + col("collections_resolved", "name") + " AS \"collection\", " +
                 name_or_id("users", "functions", "defined_by_id") +
                 " AS \"defined_by\", NULL::text AS \"patch_of\" FROM \"functions\" LEFT JOIN "
                 "\"collections_resolved\" ON " +
                 col("functions", "collection_id") + " = " + col("collections_resolved", "id") +
                 " LEFT JOIN \"users\" ON " + col("functions", "defined_by_id") + " = " + col("users", "id") +
                 " UNION ALL (SELECT " + cols("function_patches", {"id", "project_id", "collection_id"}) + ", " +
                 col("parent", "name") + ", " + col("function_patches", "description") + ", " +
                 col("parent", "decorator") + ", " + cols("function_patches", {"runtime_values", "function_id"}) +
                 ", " + cols("parent", {"base_path", "stage_id", "stage_base_path", "storage_version"}) + ", " +
                 cols("function_patches", {"bundle_id", "snippet", "defined_on", "defined_by_id"}) + ", " +
                 patch_status + ", " + cols("parent", {"connector", "connection", "enabled"}) + ", " +
                 col("collections_resolved", "name") + ", " + name_or_id("users", "function_patches", "defined_by_id") +
                 ", " + col("function_patches", "parent_function_version_id") +
                 " FROM \"function_patches\" INNER JOIN \"functions\" AS \"parent\" ON " +
                 col("function_patches", "parent_function_version_id") + " = " + col("parent", "id") +
                 " LEFT JOIN \"collections_resolved\" ON " + col("function_patches", "collection_id") + " = " +
                 col("collections_resolved", "id") + " LEFT JOIN \"users\" ON " +
                 col("function_patches", "defined_by_id") + " = " + col("users", "id") + ")"}};
  }
};

// The history of tables, with one row per table version.
class TablesObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {tables_table()}; }
  // status has its own index because it is only the second column of the first set, which cannot
  // serve a search by status alone. Putting name before collection_id lets that index also answer
  // a search by name in any collection.
  std::vector<IndexDef> create_indexes() const override {
    // A table's versions by its name (and collection): what a registration writes and reads is named.
    // The tables of given function versions: the scheduler reads those of the runs it hands out, every
    // tick, and without this index each read was a scan of every table version of the catalog.
    return indexes_on("tables", {{"function_id", "status"},
                                 {"status"},
                                 {"table_id", "defined_on", "id"},
                                 {"name", "collection_id"},
                                 {"function_version_id"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override { return {tables_view("tables")}; }
  // The target and key must agree with TablesCurrentObject, and with the seeding below, which
  // fills the same table.
  std::vector<TriggerDef> current_trigger() const override {
    return {current_upsert(tables_table(), "tables_current", "table_id")};
  }
  std::vector<SeedCurrentDef> seed_current() const override {
    return {seed_current_of(tables_table(), "tables_current", "table_id", "defined_on")};
  }
};

// Keyed by table_id. Its view comes from the same tables_view as the history, so both offer the
// same columns to readers.
class TablesCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {tables_table().current("tables_current", "table_id")}; }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("tables_current", {{"collection_id"}, {"function_id"}, {"status"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override { return {tables_view("tables_current")}; }
};

// The history of dependencies. The two function indexes look at a dependency from either end:
// function_id is the function that depends, table_function_id the one that the table belongs to.
class DependenciesObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {dependencies_table()}; }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("dependencies", {{"dependency_id", "defined_on", "id"}, {"function_id"}, {"table_function_id"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {other_collection_view("dependencies", "table_collection_id", "table_collection")};
  }
  std::vector<TriggerDef> current_trigger() const override {
    return {current_upsert(dependencies_table(), "dependencies_current", "dependency_id")};
  }
  std::vector<SeedCurrentDef> seed_current() const override {
    return {seed_current_of(dependencies_table(), "dependencies_current", "dependency_id", "defined_on")};
  }
};

// Keeps both function indexes of the history but not the one over dependency_id, defined_on and
// id, which is for walking through versions.
class DependenciesCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {dependencies_table().current("dependencies_current", "dependency_id")};
  }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("dependencies_current", {{"function_id"}, {"table_function_id"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {other_collection_view("dependencies_current", "table_collection_id", "table_collection")};
  }
};

// The history of triggers, indexed by the triggered function as well as by the function and the
// table that set it off.
class TriggersObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {triggers_table()}; }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("triggers", {{"collection_id"},
                                   {"function_id"},
                                   {"trigger_id", "defined_on", "id"},
                                   {"trigger_by_function_id"},
                                   {"trigger_by_table_id"}});
  }
  // The order matters: triggers__read selects from triggers__with_names, and PostgreSQL needs a
  // view to exist before another can read it. triggers__read has the same columns and leaves out
  // the rows whose system is true.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {other_collection_view("triggers", "trigger_by_collection_id", "trigger_by_collection"),
            {"triggers__read",
             "SELECT * FROM \"triggers__with_names\" WHERE " + col("triggers__with_names", "system") + " = FALSE"}};
  }
  std::vector<TriggerDef> current_trigger() const override {
    return {current_upsert(triggers_table(), "triggers_current", "trigger_id")};
  }
  std::vector<SeedCurrentDef> seed_current() const override {
    return {seed_current_of(triggers_table(), "triggers_current", "trigger_id", "defined_on")};
  }
};

// Keyed by trigger_id. It has the named view but no counterpart of triggers__read, so a reader of
// triggers_current__with_names has to filter on system itself.
class TriggersCurrentObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {triggers_table().current("triggers_current", "trigger_id")};
  }
  std::vector<IndexDef> create_indexes() const override {
    return indexes_on("triggers_current", {{"collection_id"}, {"function_id"}, {"trigger_by_function_id"}});
  }
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {other_collection_view("triggers_current", "trigger_by_collection_id", "trigger_by_collection")};
  }
};

} // namespace

// indexes_on lies in the unnamed namespace and cannot be called from another source file; this
// function passes the same naming rule on to them.
std::vector<IndexDef> plain_indexes(const std::string& table, std::initializer_list<std::vector<std::string>> sets,
                                    std::string_view prefix) {
  return indexes_on(table, sets, prefix);
}

// The classes above are local to this file, so these functions are how the rest of the library
// obtains them. Each call builds a new object and hands its ownership to the caller.
Object bundles_object() { return std::make_unique<BundlesObject>(); }
Object functions_object() { return std::make_unique<FunctionsObject>(); }
Object functions_current_object() { return std::make_unique<FunctionsCurrentObject>(); }
Object function_patches_object() { return std::make_unique<FunctionPatchesObject>(); }
Object function_patches_current_object() { return std::make_unique<FunctionPatchesCurrentObject>(); }
Object function_versions_object() { return std::make_unique<FunctionVersionsObject>(); }
Object tables_object() { return std::make_unique<TablesObject>(); }
Object tables_current_object() { return std::make_unique<TablesCurrentObject>(); }
Object dependencies_object() { return std::make_unique<DependenciesObject>(); }
Object dependencies_current_object() { return std::make_unique<DependenciesCurrentObject>(); }
Object triggers_object() { return std::make_unique<TriggersObject>(); }
Object triggers_current_object() { return std::make_unique<TriggersCurrentObject>(); }

} // namespace qx::schema::definitions
