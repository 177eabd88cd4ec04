// The catalog's schema objects, their rendering and the composed statement lists.

#include <algorithm>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/schema/catalog.hpp"

namespace catalog_test {

using namespace qx::schema;
constexpr auto pg = SqlBackend::Postgres;

// Searching backwards from index 0 can match only at index 0, so the rest of a long statement is
// never scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Gives the index of the first statement containing the needle, or list.size() when there is none.
// A result used as a subscript therefore needs a needle that is present.
std::size_t position(const Statements& list, std::string_view needle) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.find(needle) != std::string::npos; });
  return static_cast<std::size_t>(it - list.begin());
}

TEST(Catalog, HasThirtySixObjectsAndVersionOne) {
  EXPECT_EQ(catalog_objects().size(), 36u);
  ApiserverSchemaSource source;
  EXPECT_EQ(source.schema_version(), 1u);
  // Asked a second time to show that reading the version does not change it.
  EXPECT_EQ(source.schema_version(), 1u);
}

TEST(Catalog, SystemObjectOnlySeedsTheMajorVersion) {
  // The system object has to stay first in the catalog, since it is taken by place and not by
  // name.
  const auto& system = *catalog_objects().front();
  EXPECT_TRUE(system.create_table().empty());
  EXPECT_TRUE(system.create_indexes().empty());
  EXPECT_TRUE(system.create_views(pg).empty());
  EXPECT_TRUE(system.current_trigger().empty());
  EXPECT_TRUE(system.seed_current().empty());
  auto seeds = system.seeds();
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_NE(seeds[0].find("'quorilex_version', '2'"), std::string::npos);
}

// These totals are pinned, so adding a table, index, view or trigger means updating them here. The
// 108 row-level security statements work out to four for each of the 27 project-scoped tables.
TEST(Catalog, CountsOfEachKindOfStatement) {
  ApiserverSchemaSource source;
  EXPECT_EQ(source.collect_tables(pg).size(), 33u);
  EXPECT_EQ(source.collect_indexes(pg).size(), 121u);
  EXPECT_EQ(source.collect_views(pg).size(), 36u);
  EXPECT_EQ(source.collect_triggers(pg).size(), 11u);
  EXPECT_EQ(source.rls_tables(pg).size(), 108u);
  EXPECT_EQ(project_scoped_tables().size(), 27u);
  // 2 users, 3 roles, 2 user roles, 6 permissions and the version row; then 6 current tables seeded.
  EXPECT_EQ(source.seed_current(pg).size(), 14u + 6u);
}

TEST(Catalog, InstallScriptOrder) {
  ApiserverSchemaSource source;
  auto script = compose_install_script(source, pg);
  // Composing twice must give the same list, statement for statement.
  EXPECT_EQ(script, compose_install_script(source, pg));
  ASSERT_FALSE(script.empty());
  EXPECT_TRUE(starts_with(script.front(), "CREATE TABLE \"users\" ( "));
  const auto tables = source.collect_tables(pg).size();
  // The tables fill indexes 0 to tables - 1, so with 33 of them script[33] is the first statement
  // that follows.
  EXPECT_TRUE(starts_with(script[tables], "CREATE OR REPLACE FUNCTION functions__maintain_current_fn()"));
  auto rls = source.rls_tables(pg);
  // Walking both lists from the back checks that the script ends with exactly the row-level
  // security statements, in their own order.
  EXPECT_TRUE(std::equal(rls.rbegin(), rls.rend(), script.rbegin()));
  // A fresh install starts from nothing, so no statement may drop an object or pass over one that
  // exists already.
  for (const auto& s : script) {
    EXPECT_EQ(s.find("DROP "), std::string::npos) << s;
    EXPECT_EQ(s.find("IF NOT EXISTS"), std::string::npos) << s;
  }
  EXPECT_EQ(std::count_if(script.begin(), script.end(),
                          [](const auto& s) { return s.find("CREATE POLICY project_isolation ON ") == 0; }),
            27);
  // Views come after the trigger statements, indexes after the views, seeds after the indexes.
  EXPECT_LT(position(script, "CREATE TRIGGER"), position(script, "CREATE VIEW"));
  // This needle does not match CREATE UNIQUE INDEX, so the position is that of the first plain
  // index.
  EXPECT_LT(position(script, "CREATE VIEW"), position(script, "CREATE INDEX"));
  EXPECT_LT(position(script, "CREATE INDEX"), position(script, "INSERT INTO \"quorilex_system\""));
  EXPECT_EQ(script, source.install_script());
}

// The fresh install asks the source through the database layer's interface.
TEST(Catalog, ComposingTheInstallScriptIsLoggedAtDebugLevel) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Logger name, level and message only: with no timestamp the output can be compared as exact
  // text.
  sink->set_pattern("%n %l %v");
  spdlog::logger& logger = qx::common::log_target("qx_schema::catalog");
  // The logger is reached by reference and outlives this test, so its level is kept here and put
  // back below.
  const auto level = logger.level();
  logger.sinks().push_back(sink);
  // The message is at debug level and would be dropped under a stricter setting.
  logger.set_level(spdlog::level::trace);
  ApiserverSchemaSource source;
  const qx::database::SchemaSource& installed = source;
  auto script = installed.install_script();
  // The sink writes to the local stream, so it must leave the logger before that stream is
  // destroyed. Doing it ahead of the checks means a failed one cannot skip it.
  std::erase(logger.sinks(), sink);
  logger.set_level(level);
  // Comparing the whole output also proves that composing logs one line and nothing else.
  EXPECT_EQ(out.str(), fmt::format("qx_schema::catalog debug Install script composed version=1 backend=Postgres "
                                   "tables={} total={}\n",
                                   source.collect_tables(pg).size(), script.size()));
}

// Postgres refuses to drop a view that another view still reads, so the view created last is
// dropped first: transactions__with_status opens the drops and closes the creates.
TEST(Catalog, DerivedObjectsDropViewsInReverseThenTriggers) {
  ApiserverSchemaSource source;
  auto [drops, creates] = compose_derived_objects(source, pg);
  EXPECT_EQ(drops.front(), "DROP VIEW IF EXISTS transactions__with_status");
  const auto versions = position(drops, "function_versions__with_names");
  // Dropped earlier means created later: these two views come after function_versions__with_names
  // in creation order, and the two checked next come before it.
  EXPECT_LT(position(drops, "DROP VIEW IF EXISTS tables__with_names"), versions);
  EXPECT_LT(position(drops, "DROP VIEW IF EXISTS global_status_summary"), versions);
  EXPECT_GT(position(drops, "DROP VIEW IF EXISTS functions_current__with_names"), versions);
  EXPECT_GT(position(drops, "DROP VIEW IF EXISTS users__with_names"), versions);
  EXPECT_LT(position(drops, "DROP VIEW IF EXISTS users__with_names"), position(drops, "DROP TRIGGER"));
  EXPECT_EQ(drops.back(), "DROP TRIGGER IF EXISTS logical_table_data_version_pointers__immutable_no_delete ON "
                          "logical_table_data_version_pointers");
  EXPECT_TRUE(starts_with(creates.front(), "CREATE OR REPLACE FUNCTION functions__maintain_current_fn()"));
  EXPECT_TRUE(starts_with(creates.back(), "CREATE VIEW transactions__with_status WITH (security_invoker = true) AS "));
  // The source's own method must return the same two lists as composing them for Postgres.
  auto derived = source.derived_objects();
  EXPECT_EQ(derived.drops, drops);
  EXPECT_EQ(derived.creates, creates);
}

// Each statement is split into the optional UNIQUE, index name, table, column list and optional
// WHERE. The expected name is rebuilt from table and columns, and a mismatch must belong to one of
// two known groups.
TEST(Catalog, IndexNamesFollowTheRuleSaveTheNamedExceptions) {
  ApiserverSchemaSource source;
  // A partial index says which rows it holds after its columns.
  // An index of an expression names what the expression gives.
  const std::regex index(R"re(CREATE (UNIQUE )?INDEX "([a-z_]+)" ON "([a-z_]+)" \((\(.*\)|[^)]*)\)( WHERE .+)?)re");
  const std::vector<std::string> exceptions = {
      "roles___user_id__role_id___idx",
      "permissions___role_id__permission_type__entity___idx",
      "physical_table_data_versions___table_id___has_data___idx",
      "lfr_pointers_current___physical_function_run_id___idx",
      "logical_function_run_pointers___function_run_id___idx",
      "logical_table_data_version_pointers___table_data_version_id___idx",
      "projects___resolved_name___idx",
  };
  int unique = 0, by_exception = 0, function_runs = 0;
  for (const auto& s : source.collect_indexes(pg)) {
    std::smatch m;
    // Fatal on purpose: without a match the groups read below would be empty.
    ASSERT_TRUE(std::regex_match(s, m, index)) << s;
    unique += m[1].matched;
    // For groups on ("project_id", "name") the separator between the columns becomes two
    // underscores, and the next line strips the remaining quotes, giving
    // groups___project_id__name___idx.
    std::string expected = m[3].str() + "___" + std::regex_replace(m[4].str(), std::regex(R"(", ")"), "__") + "___idx";
    expected = std::regex_replace(expected, std::regex("\""), "");
    const std::string name = m[2];
    if (name == expected)
      continue;
    if (std::find(exceptions.begin(), exceptions.end(), name) != exceptions.end()) {
      ++by_exception;
    } else {
      // What is left must be an index on physical_function_runs whose name starts with
      // function_runs instead: physical_function_runs___x___idx is expected as
      // function_runs___x___idx.
      EXPECT_EQ(m[3].str(), "physical_function_runs") << name;
      EXPECT_EQ("function_runs" + expected.substr(std::string("physical_function_runs").size()), name);
      ++function_runs;
    }
  }
  // Seven matches for seven listed names, so an exception that leaves the catalog has to leave the
  // list as well.
  EXPECT_EQ(by_exception, 7);
  EXPECT_EQ(function_runs, 7);
  EXPECT_EQ(unique, 5); // users_roles, permissions, groups, collections, logical_function_runs
}

TEST(Catalog, RendersColumnsAndIndexesAsWritten) {
  ApiserverSchemaSource source;
  auto tables = source.collect_tables(pg);
  // The closing quote in the needle keeps it from matching functions_current.
  const auto functions = tables[position(tables, "CREATE TABLE \"functions\" (")];
  // Finding FOREIGN KEY right after the default shows that enabled is the last column and carries
  // no NOT NULL.
  EXPECT_NE(functions.find("\"enabled\" bool DEFAULT TRUE, FOREIGN KEY"), std::string::npos);
  EXPECT_NE(functions.find("\"id\" text NOT NULL PRIMARY KEY"), std::string::npos);
  EXPECT_TRUE(functions.ends_with(
      "FOREIGN KEY (\"collection_id\") REFERENCES \"collections\" (\"id\") ON DELETE RESTRICT ON UPDATE RESTRICT )"));
  const auto current = tables[position(tables, "CREATE TABLE \"functions_current\" (")];
  EXPECT_NE(current.find("\"function_id\" text NOT NULL UNIQUE"), std::string::npos);
  EXPECT_EQ(current.find("FOREIGN KEY"), std::string::npos);
  const auto t = tables[position(tables, "CREATE TABLE \"tables\" (")];
  EXPECT_NE(t.find("\"table_type\" text NOT NULL DEFAULT 'R'"), std::string::npos);
  const auto groups = tables[position(tables, "CREATE TABLE \"groups\" (")];
  // A key over two columns is rendered as a clause after the columns, whereas the single-column
  // key of functions sits on the column itself.
  EXPECT_TRUE(groups.ends_with("\"system\" bool NOT NULL, PRIMARY KEY (\"project_id\", \"id\") )"));
  // The needle is only the quoted name, so this also shows that no earlier table statement
  // mentions sessions.
  EXPECT_TRUE(starts_with(tables[position(tables, "\"sessions\"")], "CREATE TABLE \"sessions\" ( "));
  EXPECT_TRUE(tables[position(tables, "\"sessions\"")].ends_with("\"status\" text NOT NULL )"));
  auto indexes = source.collect_indexes(pg);
  EXPECT_NE(
      std::find(indexes.begin(), indexes.end(),
                "CREATE UNIQUE INDEX \"groups___project_id__name___idx\" ON \"groups\" (\"project_id\", \"name\")"),
      indexes.end());
  EXPECT_NE(
      std::find(indexes.begin(), indexes.end(), "CREATE INDEX \"users___enabled___idx\" ON \"users\" (\"enabled\")"),
      indexes.end());
}

TEST(Catalog, TriggersRenderTheirFunctionsAndDrops) {
  auto sticky = render_triggers(
      StickyTerminalStatus{
          "logical_function_runs__sticky_terminals", "logical_function_runs", "status", {"C", "X", "Y"}},
      pg);
  ASSERT_EQ(sticky.creates.size(), 2u);
  // The condition holds for a change from C to X, but not for an update that leaves C as it is,
  // nor for a row whose old status is outside the list.
  EXPECT_NE(sticky.creates[0].find("  IF OLD.status IN ('C', 'X', 'Y') AND NEW.status != OLD.status THEN\n"),
            std::string::npos);
  EXPECT_EQ(sticky.creates[1], "CREATE TRIGGER logical_function_runs__sticky_terminals BEFORE UPDATE OF status ON "
                               "logical_function_runs\nFOR EACH ROW EXECUTE FUNCTION "
                               "logical_function_runs__sticky_terminals_fn()");
  // The function name and the error text both come from the table name passed in.
  auto guard = render_triggers(insert_only("function_patches"), pg);
  EXPECT_EQ(guard.creates[0], "CREATE OR REPLACE FUNCTION function_patches__immutable_fn() RETURNS TRIGGER AS $$\n"
                              "BEGIN\n  RAISE EXCEPTION 'function_patches is insert-only';\nEND;\n$$ LANGUAGE plpgsql");
  EXPECT_EQ(guard.creates.size(), 3u);
  EXPECT_EQ(guard.drops.size(), 2u);
  TableDef history{"h", false, {not_null("id"), not_null("k"), not_null("v")}, {}, {}};
  auto upsert = render_triggers(newer_wins_upsert(history, "h_current", "k", "v"), pg);
  // The row with the greatest v wins, and the greater id breaks a tie, so the outcome does not
  // depend on insert order. With (a, k1, 5) stored, (c, k1, 4) changes nothing while (b, k1, 5)
  // replaces it. The key k is missing from SET because it is what the two rows have in common.
  EXPECT_EQ(upsert.creates[0], "CREATE OR REPLACE FUNCTION h__maintain_current_fn() RETURNS TRIGGER AS $$\nBEGIN\n"
                               "  INSERT INTO h_current (id, k, v) VALUES (NEW.id, NEW.k, NEW.v)\n"
                               "  ON CONFLICT (k) DO UPDATE SET id = EXCLUDED.id, v = EXCLUDED.v\n"
                               "  WHERE EXCLUDED.v > h_current.v\n     OR (EXCLUDED.v = h_current.v\n"
                               "         AND EXCLUDED.id > h_current.id);\n  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql");
  EXPECT_EQ(upsert.creates[1], "CREATE TRIGGER h__maintain_current AFTER INSERT ON h\nFOR EACH ROW EXECUTE FUNCTION "
                               "h__maintain_current_fn()");
  // Only the trigger is dropped; its function is overwritten in place by CREATE OR REPLACE.
  EXPECT_EQ(upsert.drops, Statements{"DROP TRIGGER IF EXISTS h__maintain_current ON h"});
}

// The seed holds a call that Postgres evaluates when the statement runs, so the script text never
// carries the hash. current_setting with one argument raises an error for an unknown setting, so
// qx.admin_password_hash must be set before the seeds run.
TEST(Catalog, AdministratorHashIsReadFromTheInstallTransaction) {
  ApiserverSchemaSource source;
  auto seeds = source.seed_current(pg);
  const auto admin = seeds[position(seeds, "'admin', 'Administrator'")];
  EXPECT_NE(admin.find("current_setting('qx.admin_password_hash')"), std::string::npos);
  EXPECT_EQ(admin.find("$argon2"), std::string::npos);
}

TEST(Catalog, EveryViewNameEndsInAKnownSuffix) {
  // security_invoker makes a view check permissions and row policies as the querying user and not
  // as the view's owner, so each view has to carry it. The dot does not match a line break, which
  // also keeps each view on one line.
  const std::regex suffix("CREATE VIEW [a-z_]+(__with_names|_resolved|_active|__active|__read|__with_function|"
                          "__with_status|_status_summary) WITH \\(security_invoker = true\\) AS SELECT .*");
  ApiserverSchemaSource source;
  for (const auto& v : source.views())
    EXPECT_TRUE(std::regex_match(v, suffix)) << v.substr(0, 80);
}

// The upgrade of a schema stored at version 0 asks for the delta into 1: the catalog has none, and
// the process stops naming the stored version.
TEST(CatalogDeathTest, AskingForADeltaStopsTheProcess) {
  // EXPECT_DEATH runs the call in a child process, so the test itself carries on afterwards.
  ApiserverSchemaSource source;
  // The argument is the version to reach and the message names the one before it: 1 reports 0, and
  // 6 reports 5.
  EXPECT_DEATH((void)source.delta(1), "No delta migration for version 0");
  EXPECT_DEATH((void)source.delta(6), "No delta migration for version 5");
  // Nothing comes before version 0, so this returns an empty result instead of stopping the
  // process.
  EXPECT_FALSE(source.delta(0).has_value());
}

TEST(Catalog, ComponentIsRegisteredOnce) {
  register_apiserver_component();
  // The repeated call must leave the registry as it was.
  register_apiserver_component();
  auto found = qx::database::find_component("apiserver");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->schema_name(), "qx_apiserver");
  // Addresses are compared, so the registered component has to expose the very same source object
  // and not an equal copy.
  EXPECT_EQ(&(*found)->schema_source(), &apiserver_component().schema_source());
  int count = 0;
  // Counted over the whole registry, because a lookup by name returns one component even if two
  // share it.
  for (auto* c : qx::database::registered_components())
    count += c->name() == "apiserver";
  EXPECT_EQ(count, 1);
}

// The list of scoped tables is kept apart from the table definitions, and this ties the two
// together: a new table with a project_id column fails here until it is listed.
TEST(Catalog, ProjectScopedTablesAreTheTablesWithAProjectColumnSaveRoles) {
  std::vector<std::string> with_project;
  for (const auto& o : catalog_objects())
    for (const auto& t : o->create_table())
      for (const auto& c : t.columns)
        if (c.name == "project_id" && t.name != "roles")
          with_project.push_back(t.name);
  // Copied so that it can be sorted; the two lists need not share an order, but a missing or
  // repeated name still shows.
  std::vector<std::string> scoped(project_scoped_tables().begin(), project_scoped_tables().end());
  std::sort(with_project.begin(), with_project.end());
  std::sort(scoped.begin(), scoped.end());
  EXPECT_EQ(with_project, scoped);
}

} // namespace catalog_test
