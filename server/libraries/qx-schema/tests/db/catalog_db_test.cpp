// The catalog installed on a fresh schema of the test cluster: its objects as the server's catalog
// tables see them, row-level security for the application role, the current-table triggers, the
// status views and the start-up checks.

#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/schema/columns.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/log_capture.hpp"

namespace catalog_db_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace qx::database;
using qx::testing::run_async;
using V = DbError::Variant;

// The fixture gives each test its own provisioned schema without installing anything in it, so a
// test calls install() first unless it studies the bare schema. The owner helpers see the rows of
// every project and serve to set up and to look behind the policies; app_rows sees what the
// application role sees, and check() runs the start-up checks.
class Catalog : public ::testing::Test {
protected:
  void SetUp() override { catalog_ = qx::testing::TestCatalog::provision("cat"); }

  DbResult<void> install() { return catalog_.install(); }

  // Runs statements as the owner, with every project visible.
  PgResultOf<std::uint64_t> owner_sql(const std::string& sql) { return catalog_.try_sql(sql); }

  // The first column of every row of a query, as text ("<null>" for NULL).
  std::vector<std::string> owner_rows(const std::string& sql) { return catalog_.column(sql); }
  std::string owner_value(const std::string& sql) {
    auto rows = owner_rows(sql);
    return rows.empty() ? "<none>" : rows.front();
  }

  // Runs statements as the application role in one transaction scoped to `project`.
  PgResultOf<std::vector<std::string>> app_rows(const std::optional<std::string>& project, const std::string& sql) {
    // Each call opens a pool and a transaction of its own, so a project scope set in one call
    // can't carry over into the next. The steps around the query are unwrapped with value(); only
    // the query's own error is handed to the test.
    const ServingPoolSettings s = catalog_.serving();
    return run_async([&]() -> asio::awaitable<PgResultOf<std::vector<std::string>>> {
      auto pool = (co_await open_pool(s, s.schema, false, true)).value();
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      // Without a project the scope is left unset rather than set to some default, which is how a
      // test asks what an unscoped connection can see.
      if (project)
        (co_await set_project_scope(tx.connection(), *project)).value();
      // A failing statement leaves here, before the commit, and the test gets the server's error
      // text to look into.
      QX_CO_TRY(auto rows, co_await tx.connection().query(sql));
      std::vector<std::string> out;
      for (int i = 0; i < rows.rows(); ++i)
        out.push_back(rows.is_null(i, 0) ? "<null>" : std::string(rows.value(i, 0)));
      (co_await tx.commit()).value();
      co_return out;
    });
  }

  DbResult<void> check() {
    // The error returned may come from opening the serving pool or from check_component, and the
    // tests don't say which: they look at its variant or message alone.
    const ServingPoolSettings s = catalog_.serving(2);
    return run_async([&]() -> asio::awaitable<DbResult<void>> {
      QX_CO_TRY(auto pool, co_await open_serving_pool(s));
      co_return co_await check_component(*pool, qx::schema::apiserver_component().schema_source());
    });
  }

  // The schema as an SQL string literal, for comparison with columns such as schemaname. Where the
  // schema is named as an object, as in search_path, quote_identifier is used instead.
  std::string in_schema() const { return "'" + catalog_.schema() + "'"; }

  // Two projects with a group each; a collection, a function and an execution in the first.
  void seed_work() { ASSERT_TRUE(owner_sql(qx::testing::two_projects_sql()).has_value()); }

  qx::testing::TestCatalog catalog_;
};

// Some expectations are taken from the schema source, so they follow its declarations, and others
// are fixed numbers. A new view, index, project-scoped table or seed row therefore needs its
// number here changed too.
TEST_F(Catalog, InstallCreatesEveryObjectAndTheSeedRows) {
  ASSERT_TRUE(install().has_value());
  qx::schema::ApiserverSchemaSource source;
  const auto pg = qx::schema::SqlBackend::Postgres;
  // The metrics' change counts and the run summaries, made after the catalog's own objects, are counted apart
  // (named metrics_... and ...summaries...).
  const auto not_kept = [](std::string_view column) {
    // The same column name fills both conditions. The doubled backslash reaches SQL as \_, which
    // makes LIKE take the underscore literally instead of as any one character.
    return fmt::format(" AND {0} NOT LIKE 'metrics\\_%' AND {0} NOT LIKE '%summaries%'", column);
  };
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_tables WHERE schemaname = " + in_schema() + not_kept("tablename")),
            std::to_string(source.collect_tables(pg).size() + 1)); // and the system table
  // PostgreSQL keeps the first 63 bytes of the longer names.
  std::vector<std::string> indexes;
  for (const auto& s : source.collect_indexes(pg)) {
    // The 7 is the length of the searched text, so start lands on the first letter of the name. In
    // CREATE INDEX "abc" ON, the match is at 7, start is 14 and the closing quote is at 17, which
    // gives the three letters abc. The name has to be quoted and come straight after INDEX for
    // this to work.
    auto start = s.find("INDEX \"") + 7;
    indexes.push_back(s.substr(start, std::min<std::size_t>(63, s.find('"', start) - start)));
  }
  // std::string sorts by bytes, and the query below asks for the "C" collation, which does so too.
  // Under a locale's collation the same names could come in another order and the vectors would
  // differ.
  std::sort(indexes.begin(), indexes.end());
  // The comparison below would still hold if an index were dropped from the schema source, as both
  // sides would lose it. The fixed number catches that.
  EXPECT_EQ(indexes.size(), 121u);
  // The suffixes _pkey and _key are those PostgreSQL gives by default to the indexes behind
  // primary key and unique constraints. They come with the tables and not from the source's list
  // of indexes, so they are left out.
  EXPECT_EQ(owner_rows("SELECT indexname FROM pg_indexes WHERE schemaname = " + in_schema() +
                       " AND indexname NOT LIKE '%\\_pkey' AND indexname NOT LIKE '%\\_key'" + not_kept("indexname") +
                       " ORDER BY indexname "
                       "COLLATE \"C\""),
            indexes);
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_views WHERE schemaname = " + in_schema()), "36");
  // A view without security_invoker reads its tables with the rights of the view's owner, and the
  // row-level policies would then be applied for the owner instead of the caller. The number
  // equals that of all views, so a new view lacking the option fails here.
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                        "n.nspname = " +
                        in_schema() + " AND c.relkind = 'v' AND 'security_invoker=true' = ANY(c.reloptions)"),
            "36");
  // A policy does nothing until row security is enabled on its table, and row security without a
  // policy hides every row, so the policies and the tables are both counted and must come to the
  // same number.
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_policies WHERE schemaname = " + in_schema() +
                        " AND policyname = 'project_isolation'" + not_kept("tablename")),
            "27");
  // relforcerowsecurity matters as well as relrowsecurity: unless it is forced, row security is
  // not applied to the owner of the table.
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                        "n.nspname = " +
                        in_schema() + " AND c.relrowsecurity AND c.relforcerowsecurity" + not_kept("c.relname")),
            "27");
  const auto triggers = source.triggers();
  // tgisinternal marks the triggers PostgreSQL makes itself, for foreign keys among others; they
  // aren't declared in the source. On the source's side only the statements that begin with CREATE
  // TRIGGER are counted, as its list may hold others.
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n "
                        "ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND n.nspname = " +
                        in_schema() + not_kept("t.tgname")),
            std::to_string(std::count_if(triggers.begin(), triggers.end(),
                                         [](const auto& s) { return s.starts_with("CREATE TRIGGER"); })));

  // The metrics' change counts, kept by a trigger on each statement that changes what a metrics answer reads (on
  // the attempts one a row), and the answers kept beside them, confined by row-level security to their scope.
  EXPECT_EQ(owner_rows("SELECT c.relname || ' ' || c.relrowsecurity FROM pg_class c JOIN pg_namespace n ON n.oid = "
                       "c.relnamespace WHERE n.nspname = " +
                       in_schema() +
                       " AND c.relkind = 'r' AND c.relname LIKE "
                       "'metrics\\_%' ORDER BY 1"),
            (std::vector<std::string>{"metrics_bucket_answers true", "metrics_bucket_changes false",
                                      "metrics_bucket_rows true", "metrics_pending_deletions false"}));
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n "
                        "ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND n.nspname = " +
                        in_schema() + " AND t.tgname LIKE 'metrics\\_changes\\_%'"),
            "15");
  // The run summaries, confined to their project as the tables they summarise, kept by a trigger on each
  // statement of the nine tables they are read from.
  EXPECT_EQ(
      owner_rows("SELECT c.relname || ' ' || c.relforcerowsecurity || ' ' || count(p.policyname) FROM pg_class c "
                 "JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_policies p ON p.schemaname = "
                 "n.nspname AND p.tablename = c.relname AND p.policyname = 'project_isolation' WHERE n.nspname = " +
                 in_schema() +
                 " AND c.relkind = 'r' AND c.relname LIKE '%\\_summaries' GROUP BY c.relname, c.relforcerowsecurity "
                 "ORDER BY 1"),
      (std::vector<std::string>{"execution_summaries true 1", "function_run_summaries true 1",
                                "table_data_version_summaries true 1", "transaction_summaries true 1",
                                "worker_summaries true 1"}));
  // not_kept left these triggers out of the comparison with the schema source above, since their
  // names contain "summaries", so their number is checked apart.
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n "
                        "ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND n.nspname = " +
                        in_schema() + " AND t.tgname LIKE 'run\\_summaries\\_%'"),
            "23");
  EXPECT_EQ(owner_rows("SELECT value FROM quorilex_system ORDER BY name"),
            (std::vector<std::string>{"1", "enterprise", "2"})); // db_version, edition, quorilex_version
  EXPECT_EQ(owner_value("SELECT count(*) FROM users"), "2");
  EXPECT_EQ(owner_value("SELECT count(*) FROM roles"), "3");
  EXPECT_EQ(owner_value("SELECT count(*) FROM users_roles"), "2");
  EXPECT_EQ(owner_value("SELECT count(*) FROM permissions"), "6");
  EXPECT_EQ(owner_value("SELECT password_hash FROM users WHERE name = 'admin'"), qx::testing::catalog_admin_hash);
  // A boolean joined to text reads "true" or "false", while one selected alone reads "t" or "f".
  // The expected text is thus the hash "!", then enabled false, system true and a missing email
  // true.
  EXPECT_EQ(owner_value("SELECT password_hash || enabled || system || (email IS NULL) FROM users WHERE name = "
                        "'system'"),
            "!falsetruetrue");
  // The quotes around user are needed: without them PostgreSQL takes the word as the name of the
  // current role, not as the view's column. Both rows of users_roles belong to admin, which leaves
  // none for the system user.
  EXPECT_EQ(owner_rows("SELECT role FROM users_roles__with_names WHERE \"user\" = 'admin' ORDER BY role"),
            (std::vector<std::string>{"default", "sys_admin"}));
  // The view gives these six permissions neither an entity id nor a name, although the table
  // stores an id in each of them, as the count on the table itself shows further down.
  EXPECT_EQ(owner_value("SELECT count(*) FROM permissions__with_names WHERE entity_id IS NULL AND entity IS NULL"),
            "6");
  EXPECT_EQ(owner_value("SELECT count(*) FROM permissions WHERE entity_id = '00000000000000000000000204'"), "6");

  EXPECT_TRUE(check().has_value());
}

// One installed catalog is spoiled in steps, and the checks run after each. The first call has to
// come before install(), as it needs the schema to be absent.
TEST_F(Catalog, ChecksFailOnAMissingOrOlderSchema) {
  auto missing = check();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().variant, V::DatabaseSchemaDoesNotExist);

  ASSERT_TRUE(install().has_value());
  ASSERT_TRUE(owner_sql("UPDATE quorilex_system SET value = '0' WHERE name = 'db_version'").has_value());
  auto older = check();
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().variant, V::DatabaseNeedsUpgrade);
  EXPECT_NE(older.error().message().find("Quorilex database version is '0', binary database version is '1'"),
            std::string::npos)
      << older.error().message();

  // The version goes back to '1' in the same batch, so the missing edition is all that is left for
  // the checks to refuse.
  ASSERT_TRUE(owner_sql("UPDATE quorilex_system SET value = '1' WHERE name = 'db_version'; DELETE FROM "
                        "quorilex_system WHERE name = 'edition'")
                  .has_value());
  auto no_edition = check();
  ASSERT_FALSE(no_edition.has_value());
  EXPECT_NE(no_edition.error().message().find("instance edition is undefined, binary edition is 'enterprise'"),
            std::string::npos);
}

// The number of users would give away a second run of the seed statements, by duplicates or by an
// error from install().
TEST_F(Catalog, SecondInstallLeavesTheSchemaAsItIs) {
  ASSERT_TRUE(install().has_value());
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(owner_value("SELECT count(*) FROM users"), "2");
  EXPECT_TRUE(check().has_value());
}

// The catalog's own upgrade (as qx_dbmanager runs it) on the owner's connection, committed; the
// indexes it created, as the database names them.
DbResult<std::vector<std::string>> upgrade_catalog(const qx::testing::TestCatalog& catalog) {
  // The list returned is that of the second pass, run after the upgrade in the same transaction.
  // An empty list therefore means that the upgrade left no index missing; it doesn't tell which
  // ones it made.
  return run_async([&]() -> asio::awaitable<DbResult<std::vector<std::string>>> {
    // The upgrade and the statements around it name tables without a schema, so the pool is opened
    // with a search_path that leads to the test's own schema.
    Statements on_schema = {"SET search_path TO " + quote_identifier(catalog.schema())};
    auto pool = (co_await PgPool::open(catalog.owner(), PoolOptions{}, on_schema)).value();
    // The serving settings must name an application role, since app_role is dereferenced here. The
    // upgrade runs as the owner and takes this role along to grant it its rights.
    ComponentConnection conn{*catalog.serving().app_role, catalog.schema(), pool};
    auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
    // A failed upgrade returns from here without reaching the commit, so its statements are undone
    // together. The logging test below relies on this.
    QX_CO_CHECK(co_await qx::schema::apiserver_component().upgrade(conn, tx.connection()));
    // What a further pass would create: nothing, once the upgrade has run.
    auto again = co_await qx::schema::create_missing_indexes(tx.connection());
    (co_await tx.commit()).value();
    co_return again.value();
  });
}

TEST_F(Catalog, UpgradeGivesACatalogInstalledBeforeAnIndexWasAddedThatIndex) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  const std::string exists = "SELECT count(*) FROM pg_indexes WHERE schemaname = " + in_schema() +
                             " AND indexname = 'transactions___triggered_on___idx'";
  // This makes sure that install created the index under this very name. Otherwise the DROP below
  // would not prepare the case under test.
  ASSERT_EQ(owner_value(exists), "1");
  ASSERT_TRUE(owner_sql("DROP INDEX transactions___triggered_on___idx").has_value());
  auto upgraded = upgrade_catalog(catalog_);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
  // No index was left for the second pass to create, so the upgrade itself must have made the
  // dropped one again.
  EXPECT_TRUE(upgraded->empty());
  EXPECT_EQ(owner_value(exists), "1");
  // The count above would accept any index of that name. The definition also pins its table, its
  // method and its column.
  EXPECT_EQ(owner_value("SELECT indexdef FROM pg_indexes WHERE schemaname = " + in_schema() +
                        " AND indexname = 'transactions___triggered_on___idx'"),
            "CREATE INDEX transactions___triggered_on___idx ON " + catalog_.schema() +
                ".transactions USING btree (triggered_on)");
  // An upgrade of an up-to-date catalog leaves its indexes as they are, and it passes the checks.
  const std::string indexes = "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
                              "schemaname = " +
                              in_schema();
  // All names are joined in a fixed order into one text, so a single comparison notices an index
  // added as well as one removed.
  const std::string before = owner_value(indexes);
  ASSERT_TRUE(upgrade_catalog(catalog_).has_value());
  EXPECT_EQ(owner_value(indexes), before);
  EXPECT_TRUE(check().has_value());
}

// A catalog holding an earlier definition of the metrics' change counts (a kept row without a column of
// today's, a trigger and a function that today's does not have) gets today's at its upgrade, and what it
// kept goes; a catalog at today's keeps its answers through an upgrade.
TEST_F(Catalog, UpgradeRemakesTheMetricsChangeCountsOfAnEarlierDefinition) {
  ASSERT_TRUE(install().has_value());
  // The comment on metrics_bucket_changes records which definition the catalog holds. The logging
  // test below alters nothing but this comment, and that is enough for the upgrade to make the
  // change counts again.
  const std::string definition = "SELECT obj_description('metrics_bucket_changes'::regclass, 'pg_class')";
  // pg_get_triggerdef gives the whole statement of each trigger, so the comparison covers events,
  // tables and functions as well as names.
  const std::string triggers = "SELECT string_agg(pg_get_triggerdef(t.oid), '; ' ORDER BY t.tgname) FROM pg_trigger t "
                               "JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE n.nspname = " +
                               in_schema() + " AND t.tgname LIKE 'metrics\\_changes\\_%'";
  // With the columns listed by position, the comparison covers their order as well as their names.
  const std::string columns = "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                              "information_schema.columns WHERE table_schema = " +
                              in_schema() + " AND table_name = 'metrics_bucket_rows'";
  const std::string today = owner_value(definition), made = owner_value(triggers), layout = owner_value(columns);
  const std::string kept = "SELECT count(*) FROM metrics_bucket_answers";
  // metrics_bucket_answers is under row-level security, so the setting is switched on ahead of the
  // INSERT in the same batch. The last argument, false, makes it hold for the session and not just
  // for the transaction.
  const std::string keep = "SELECT set_config('app.bypass_rls', 'on', false); INSERT INTO metrics_bucket_answers "
                           "VALUES ('', 1, false, 0, 0, 0)";
  const std::string earlier_function =
      "SELECT count(*) FROM pg_proc WHERE pronamespace = current_schema()::regnamespace "
      "AND proname = 'metrics_changes_of_names_fn'";
  // This turns the installed catalog into one of an earlier definition: a column goes, a trigger
  // and its function come, the comment changes, and one answer is kept. The extra trigger carries
  // the metrics_changes_ prefix, so the query for the triggers picks it up.
  ASSERT_TRUE(owner_sql("ALTER TABLE metrics_bucket_rows DROP COLUMN source_project_id; CREATE FUNCTION "
                        "metrics_changes_of_names_fn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END "
                        "$$; CREATE TRIGGER metrics_changes_of_groups AFTER UPDATE OF name OR DELETE ON groups FOR "
                        "EACH STATEMENT EXECUTE FUNCTION metrics_changes_of_names_fn(); COMMENT ON TABLE "
                        "metrics_bucket_changes IS 'an earlier definition'; " +
                        keep)
                  .has_value());
  // Without this the later comparison with the first list could pass simply because the set-up had
  // changed no trigger.
  ASSERT_NE(owner_value(triggers), made);
  ASSERT_TRUE(upgrade_catalog(catalog_).has_value());
  EXPECT_EQ(owner_value(definition), today);
  EXPECT_EQ(owner_value(triggers), made);
  EXPECT_EQ(owner_value(earlier_function), "0");
  EXPECT_EQ(owner_value(columns), layout);
  EXPECT_EQ(owner_value(kept), "0");
  // The same answer is put in once more, now under today's definition. The second upgrade finds
  // nothing to remake and leaves it, so the count is 1 here where it was 0 after the first.
  ASSERT_TRUE(owner_sql(keep).has_value());
  ASSERT_TRUE(upgrade_catalog(catalog_).has_value());
  EXPECT_EQ(owner_value(kept), "1");
  EXPECT_TRUE(check().has_value());
}

// The upgrade says it is complete after its last step, the metrics' change counts, and never when that
// step fails: the failure is the upgrade's, and nothing of it stays.
TEST_F(Catalog, TheUpgradeIsLoggedCompleteOnlyAfterItsLastStep) {
  ASSERT_TRUE(install().has_value());
  const std::string earlier = "COMMENT ON TABLE metrics_bucket_changes IS 'an earlier definition'";
  // Each log line is reduced to the phrase it contains, and lines with none of them are dropped.
  // The order and any repeats stay, so the comparisons below check the sequence of the steps and
  // not just their presence.
  auto lines_of = [](const qx::testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines())
      for (const char* wanted : {"Starting database upgrade", "Granted RLS app role privileges",
                                 "Metrics change counts made", "Database upgrade complete"})
        if (line.find(wanted) != std::string::npos)
          out.emplace_back(wanted);
    return out;
  };
  {
    // An altered comment gives the upgrade's last step something to do. The capture starts only
    // after this statement and ends with the block, so it doesn't mix with the one for the failing
    // upgrade.
    ASSERT_TRUE(owner_sql(earlier).has_value());
    qx::testing::LogCapture log;
    ASSERT_TRUE(upgrade_catalog(catalog_).has_value());
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{"Starting database upgrade", "Granted RLS app role privileges",
                                                       "Metrics change counts made", "Database upgrade complete"}))
        << log.text();
  }
  // A view where a kept table stands: the step cannot add the table's column.
  ASSERT_TRUE(owner_sql(earlier + "; ALTER TABLE metrics_bucket_rows RENAME TO metrics_bucket_rows_aside; CREATE VIEW "
                                  "metrics_bucket_rows AS SELECT 1 AS scope")
                  .has_value());
  qx::testing::LogCapture log;
  auto failed = upgrade_catalog(catalog_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().variant, V::FailedToCreateOrUpgradeDatabaseSchema);
  EXPECT_EQ(failed.error().code(), 5008);
  // The earlier steps ran and logged their lines, which shows that the failure came in the last
  // step, and neither its own line nor the closing one follows.
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{"Starting database upgrade", "Granted RLS app role privileges"}))
      << log.text();
  // The transaction was never committed, so the comment still names the earlier definition and the
  // next upgrade finds the step still to be done.
  EXPECT_EQ(owner_value("SELECT obj_description('metrics_bucket_changes'::regclass, 'pg_class')"),
            "an earlier definition");
}

TEST_F(Catalog, ApplicationRoleSeesOnlyItsProject) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  // Both groups exist for the owner, so the shorter answers below come from the policies and not
  // from missing rows.
  EXPECT_EQ(owner_value("SELECT count(*) FROM groups"), "2");

  auto own = app_rows("p1", "SELECT id FROM groups");
  ASSERT_TRUE(own.has_value()) << own.error().text;
  EXPECT_EQ(*own, std::vector<std::string>{"g1"});
  // The only collection belongs to p1. Reading under p2 gives no rows and no error, as a policy
  // filters reads silently, whereas the refused write further down does raise an error.
  auto other = app_rows("p2", "SELECT id FROM collections");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
  // A connection that never set a scope sees no project at all, rather than every one.
  auto unscoped = app_rows(std::nullopt, "SELECT id FROM groups");
  ASSERT_TRUE(unscoped.has_value());
  EXPECT_TRUE(unscoped->empty());

  // A row without project_id takes the scope's project; another project's row is refused.
  auto added = app_rows("p2", "INSERT INTO groups (id, name, description, created_on, created_by_id, modified_on, "
                              "modified_by_id, system) VALUES ('g3', 'h', '', now(), 'u', now(), 'u', false) "
                              "RETURNING project_id");
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_EQ(*added, std::vector<std::string>{"p2"});
  auto foreign = app_rows("p2", "INSERT INTO groups VALUES ('g4', 'p1', 'x', '', now(), 'u', now(), 'u', false)");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().text.find("row-level security"), std::string::npos) << foreign.error().text;
  // Views run with the caller's rights.
  auto viewed = app_rows("p2", "SELECT count(*) FROM collections__with_names");
  ASSERT_TRUE(viewed.has_value());
  EXPECT_EQ(*viewed, std::vector<std::string>{"0"});
}

TEST_F(Catalog, CurrentTablesFollowTheirHistories) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  // The last inserted version is current, whatever its time.
  ASSERT_TRUE(owner_sql(R"(
    INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                           stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                           status)
      VALUES ('fv2', 'p1', 'c1', 'f', 'second', 'P', '{}', 'f1', 's', '/s', 'v', 'b', 'x',
              now() - interval '1 day', 'u', 'A');
  )")
                  .has_value());
  // fv2 was inserted after fv1 but carries a time one day earlier, so an ordering by defined_on
  // would have kept fv1.
  EXPECT_EQ(owner_rows("SELECT id FROM functions_current"), std::vector<std::string>{"fv2"});
  EXPECT_EQ(owner_value("SELECT enabled FROM functions_current"), "t");

  // Patches: the latest defined_on wins, ties to the greater id, whatever the order of insertion.
  const std::string patch = "INSERT INTO function_patches VALUES ('{}', 'p1', 'fv1', 'f1', 'c1', 'x', 'b', '{{}}', "
                            "'', '2026-01-0{} 00:00:00+00', 'u', 'A');";
  // The rows are put in so that each branch of the rule is used: pb (day 2) becomes current, pa
  // (day 1) is older and changes nothing, pc ties with pb on day 2 and wins by its greater id, and
  // pd (day 1) arrives last and is ignored.
  ASSERT_TRUE(owner_sql(fmt::format(fmt::runtime(patch), "pb", 2) + fmt::format(fmt::runtime(patch), "pa", 1) +
                        fmt::format(fmt::runtime(patch), "pc", 2) + fmt::format(fmt::runtime(patch), "pd", 1))
                  .has_value());
  EXPECT_EQ(owner_rows("SELECT id FROM function_patches_current"), std::vector<std::string>{"pc"});
  auto update = owner_sql("UPDATE function_patches SET status = 'D'");
  ASSERT_FALSE(update.has_value());
  EXPECT_NE(update.error().text.find("function_patches is insert-only"), std::string::npos);
  auto remove = owner_sql("DELETE FROM function_patches");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(owner_value("SELECT count(*) FROM function_patches"), "4");
  // By id the two function versions fv1 and fv2 come first and have no patch_of; the four patches
  // pa to pd follow, each pointing to fv1.
  EXPECT_EQ(owner_rows("SELECT coalesce(patch_of, '-') FROM function_versions__with_names ORDER BY id"),
            (std::vector<std::string>{"-", "-", "fv1", "fv1", "fv1", "fv1"}));

  // A terminal run status stays.
  ASSERT_TRUE(owner_sql("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, "
                        "transaction_id, function_id, trigger, triggered_on, triggered_by_id, status, group_id) "
                        "VALUES ('r1', 'p1', 'c1', 'e1', 't1', 'f1', 'M', now(), 'u', 'R', 'g1')")
                  .has_value());
  // The run goes from R to C, which is accepted, and setting C once more is accepted as well. Only
  // the move from C to a different status is refused, so a repeated update does no harm.
  EXPECT_TRUE(owner_sql("UPDATE logical_function_runs SET status = 'C'").has_value());
  EXPECT_TRUE(owner_sql("UPDATE logical_function_runs SET status = 'C'").has_value());
  auto sticky = owner_sql("UPDATE logical_function_runs SET status = 'S'");
  ASSERT_FALSE(sticky.has_value());
  EXPECT_NE(sticky.error().text.find("logical_function_runs.status is sticky in terminal state"), std::string::npos);

  // Pointers: a late older row leaves the bound one current; the run view follows bound pointers.
  ASSERT_TRUE(owner_sql(R"(
    INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                        transaction_id, triggered_on, triggered_by_id, trigger, status, started_on)
      VALUES ('pr1', 'p1', 'c1', 'fv1', 'e1', 't1', now(), 'u', 'M', 'D', '2026-01-01 00:00:00+00');
    INSERT INTO logical_function_run_pointers VALUES
      ('q1', 'p1', 'r1', 'P', NULL, '2026-01-01 00:00:00+00', 'u', 'IM'),
      ('q2', 'p1', 'r1', 'B', 'pr1', '2026-01-03 00:00:00+00', 'u', 'TC'),
      ('q0', 'p1', 'r1', 'V', NULL, '2026-01-02 00:00:00+00', 'u', 'OR');
  )")
                  .has_value());
  // q0 is inserted last but is dated January 2, before q2 on January 3. Unlike function versions,
  // pointers become current by their time and not by their order of insertion.
  EXPECT_EQ(owner_rows("SELECT id FROM logical_function_run_pointers_current"), std::vector<std::string>{"q2"});
  // The view reaches pr1 through the bound pointer q2 and shows its status D, while the logical
  // run r1 itself has C. Had no physical run been found, a NULL in the concatenation would have
  // made the whole value "<null>".
  EXPECT_EQ(owner_value("SELECT physical_function_run_id || physical_status FROM function_runs__with_names"), "pr1D");
}

TEST_F(Catalog, StatusViewsComputeExecutionAndTransactionStatus) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  // An execution without any function run still has a row in the view: status S, an empty object
  // of counts and no end time.
  EXPECT_EQ(owner_value("SELECT status || function_run_status_count::text || (ended_on IS NULL) FROM "
                        "executions__with_status"),
            "S{}true");
  EXPECT_EQ(owner_value("SELECT status || finished FROM transaction_status_summary"), "Sfalse");
  // With no runs at all the global summary counts as finished, although the transaction's own
  // summary above does not, both with status S.
  EXPECT_EQ(owner_value("SELECT status || finished FROM global_status_summary"), "Strue");
  ASSERT_TRUE(owner_sql(R"(
    INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                       trigger, triggered_on, triggered_by_id, status, group_id)
      VALUES ('r1', 'p1', 'c1', 'e1', 't1', 'f1', 'M', now(), 'u', 'C', 'g1'),
             ('r2', 'p1', 'c1', 'e1', 't1', 'f2', 'M', now(), 'u', 'C', 'g1'),
             ('r3', 'p1', 'c1', 'e1', 't1', 'f3', 'M', now(), 'u', 'X', 'g1');
    INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                        transaction_id, triggered_on, triggered_by_id, trigger, status, started_on,
                                        ended_on)
      VALUES ('pr1', 'p1', 'c1', 'fv1', 'e1', 't1', now(), 'u', 'M', 'D', '2026-01-01 00:00:00+00',
              '2026-01-02 00:00:00+00');
  )")
                  .has_value());
  // The three runs have the statuses C, C and X, hence the counts 2 and 1. From these the
  // execution gets F, while the transaction they all belong to gets U in the checks that follow.
  EXPECT_EQ(owner_value("SELECT status || function_run_status_count::text || (ended_on IS NOT NULL) || "
                        "triggered_by FROM executions__with_status"),
            "F{\"C\": 2, \"X\": 1}trueadmin");
  EXPECT_EQ(owner_value("SELECT status || (ended_on IS NOT NULL) FROM transactions__with_status"), "Utrue");
  EXPECT_EQ(owner_value("SELECT status || finished FROM transaction_status_summary"), "Utrue");
  // Three logical runs and one physical run hang on this execution, and the joins of the view must
  // not multiply its row.
  EXPECT_EQ(owner_value("SELECT count(*) FROM executions__with_status"), "1");
}

TEST_F(Catalog, DerivedObjectsCanBeDroppedAndRebuilt) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  // The statements are run one by one in the order given, as a view can't be dropped before those
  // that read it, nor created before those it reads.
  auto [drops, creates] =
      qx::schema::compose_derived_objects(qx::schema::ApiserverSchemaSource{}, qx::schema::SqlBackend::Postgres);
  for (const auto& s : drops)
    ASSERT_TRUE(owner_sql(s).has_value()) << s;
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_views WHERE schemaname = " + in_schema()), "0");
  for (const auto& s : creates)
    ASSERT_TRUE(owner_sql(s).has_value()) << s;
  EXPECT_EQ(owner_value("SELECT count(*) FROM pg_views WHERE schemaname = " + in_schema()), "36");
  // The rebuilt triggers keep the current tables.
  ASSERT_TRUE(owner_sql("INSERT INTO triggers VALUES ('tr1', 'p1', 'c1', 'k1', 'f1', 'c1', 'f0', 't0', 'A', now(), "
                        "'u', false), ('tr2', 'p1', 'c1', 'k1', 'f1', 'c1', 'f0', 't0', 'A', now(), 'u', true)")
                  .has_value());
  // Both rows are inserted by one statement, and the later one, tr2, is current. triggers_current
  // is filled by the database triggers, so it would have stayed empty had they not been made
  // again.
  EXPECT_EQ(owner_rows("SELECT id FROM triggers_current"), std::vector<std::string>{"tr2"});
}

TEST_F(Catalog, ViewsShowNamesOrBracketedIdsAndResolveDeletedRows) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  ASSERT_TRUE(owner_sql(R"(
    UPDATE projects SET name = 'deleted_p2', name_when_deleted = 'two' WHERE id = 'p2';
    INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                             modified_by_id, group_id, collection_type, base_path)
      VALUES ('c2', 'p1', 'own', '', now(), 'nobody', now(), '00000000000000000000000004', 'g1', 'T', '/own');
    INSERT INTO triggers VALUES ('tr1', 'p1', 'c1', 'k1', 'f1', 'c2', 'f0', 't0', 'A', now(), 'u', true);
    INSERT INTO tables (id, project_id, collection_id, table_id, name, function_version_id, function_param_pos,
                        private, defined_on, defined_by_id, status)
      VALUES ('tb1', 'p1', 'c1', 'k1', 't', 'fv1', -1, false, now(), 'ghost', 'A');
  )")
                  .has_value());
  // The deleted project is stored as 'deleted_p2', and the resolved view gives back 'two' from
  // name_when_deleted with the deleted mark true. projects__with_names, next, leaves it out.
  EXPECT_EQ(owner_rows("SELECT name || deleted FROM projects_resolved ORDER BY id"),
            (std::vector<std::string>{"onefalse", "twotrue"}));
  EXPECT_EQ(owner_rows("SELECT id FROM projects__with_names"), std::vector<std::string>{"p1"});
  EXPECT_EQ(owner_rows("SELECT effective_base_path FROM collections_active ORDER BY id"),
            (std::vector<std::string>{"/p1", "/own"}));
  // No user has the id 'nobody', so the id itself is shown in brackets, while the second id
  // resolves to admin. The quotes around group are needed because it is a reserved word.
  EXPECT_EQ(owner_value("SELECT created_by || ' ' || modified_by || ' ' || \"group\" || ' ' || project FROM "
                        "collections__with_names WHERE id = 'c2'"),
            "[nobody] admin g one");
  EXPECT_EQ(owner_value("SELECT trigger_by_collection FROM triggers__with_names"), "own");
  // triggers__with_names shows the row tr1, as the line before proves, but triggers__read leaves
  // it out.
  EXPECT_EQ(owner_value("SELECT count(*) FROM triggers__read"), "0");
  // The text is made of system true, the unknown user as [ghost], the collection c and the
  // function f. The INSERT above gives no value for system, nor for the table_type read below.
  EXPECT_EQ(owner_value("SELECT system || defined_by || collection || function FROM tables__with_names"),
            "true[ghost]cf");
  EXPECT_EQ(owner_value("SELECT table_type FROM tables_current"), "R");
}

// A project is found by its name through the index of the resolved name, not by a scan of every
// project of the catalog (the views' name is the resolved one, which an index of the column can't serve).
TEST_F(Catalog, AnActiveProjectIsFoundByNameThroughAnIndex) {
  ASSERT_TRUE(install().has_value());
  // The even numbers get a name_when_deleted and count as deleted; for the odd ones the CASE has
  // no ELSE and gives NULL. The size and the ANALYZE matter: on a small table the planner would
  // rather scan, and the plan would not show the index.
  ASSERT_TRUE(owner_sql("INSERT INTO projects SELECT 'p' || n, 'project' || n, '', '/', now(), 'u', now(), 'u', "
                        "CASE WHEN n % 2 = 0 THEN 'gone' || n END FROM generate_series(1, 3000) n; ANALYZE projects")
                  .has_value());
  std::string plan;
  for (const std::string& line : owner_rows("EXPLAIN SELECT id FROM projects_active WHERE name = 'project7'"))
    plan += line + "\n";
  EXPECT_NE(plan.find("projects___resolved_name___idx"), std::string::npos) << plan;
  EXPECT_EQ(owner_rows("SELECT id FROM projects_active WHERE name = 'project7'"), std::vector<std::string>{"p7"});
  // p8 is even and so deleted: the active view doesn't give it even under its resolved name, while
  // the resolved view finds it there.
  EXPECT_EQ(owner_rows("SELECT id FROM projects_active WHERE name = 'gone8'"), std::vector<std::string>{});
  EXPECT_EQ(owner_rows("SELECT id FROM projects_resolved WHERE name = 'gone8'"), std::vector<std::string>{"p8"});
}

// The tables of a few function versions are read through an index among thousands of others (the
// scheduler reads those of the runs it hands out on every tick), with the rows a scan would give.
TEST_F(Catalog, TheTablesOfFunctionVersionsAreFoundThroughAnIndex) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  // The functions start at 2 because seed_work already made fv1. Integer division spreads the
  // tables over them: n = 14 and 15 both give 14 / 2 + 1 = 8, n = 5998 and 5999 give 3000, and
  // only fv1 has a single one, from n = 1.
  const auto seeded = owner_sql(
      "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
      "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, status) "
      "SELECT 'fv' || n, 'p1', 'c1', 'f' || n, '', 'P', '{}', 'f' || n, 's', '/s', 'v', 'b', 'x', now(), 'u', 'A' "
      "FROM generate_series(2, 3000) n; "
      "INSERT INTO tables (id, project_id, collection_id, table_id, name, function_version_id, function_param_pos, "
      "private, defined_on, defined_by_id, status) "
      "SELECT 'tb' || n, 'p1', 'c1', 'k' || n, 't' || n, 'fv' || (n / 2 + 1), -1, false, now(), 'u', 'A' "
      "FROM generate_series(1, 5999) n; ANALYZE functions; ANALYZE tables");
  ASSERT_TRUE(seeded.has_value()) << seeded.error().text;
  // fv9999 doesn't exist and must simply add no rows. The ORDER BY fixes the order for the
  // comparison, and as the ids are text, tb5998 comes before tb15 in descending order.
  const std::string read = "SELECT id FROM tables WHERE function_version_id = ANY(ARRAY['fv8', 'fv3000', 'fv9999']) "
                           "ORDER BY id DESC";
  std::string plan;
  for (const std::string& line : owner_rows("EXPLAIN " + read))
    plan += line + "\n";
  EXPECT_NE(plan.find("tables___function_version_id___idx"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  EXPECT_EQ(owner_rows(read), (std::vector<std::string>{"tb5999", "tb5998", "tb15", "tb14"}));
}

// Every record form's relation and columns exist in the installed catalog.
template <class... F> std::vector<std::string> form_columns(qx::objects::CatalogFormList<F...>) {
  // The argument is an empty tag that only carries the list of types. The fold runs the lambda
  // once for each form, in order, and gathers entries of the shape table.column, the same shape
  // the query on information_schema builds.
  std::vector<std::string> out;
  (
      [&] {
        for (auto c : qx::objects::field_list<F>())
          out.push_back(fmt::format("{}.{}", qx::objects::table_ident<F>(), c));
      }(),
      ...);
  return out;
}

TEST_F(Catalog, RecordFormsNameRelationsAndColumnsOfTheCatalog) {
  ASSERT_TRUE(install().has_value());
  auto known = owner_rows("SELECT table_name || '.' || column_name FROM information_schema.columns WHERE "
                          "table_schema = " +
                          in_schema());
  // binary_search needs the order that std::string's own comparison uses, and the query promises
  // no order at all.
  std::sort(known.begin(), known.end());
  const auto columns = form_columns(qx::objects::AllCatalogForms{});
  // If the list of forms came out empty, the loop below would check nothing and pass. The check
  // goes one way only: a column that no form names is no failure.
  EXPECT_GT(columns.size(), 100u);
  for (const auto& c : columns)
    EXPECT_TRUE(std::binary_search(known.begin(), known.end(), c)) << c;
}

TEST_F(Catalog, ConstraintsHoldAsDeclared) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  // The SQLSTATE is compared so that a statement refused for another reason, such as a misspelt
  // column, doesn't pass for the expected one. 23505 is a unique violation and 23503 a foreign key
  // violation.
  auto fails = [&](const std::string& sql, const std::string& sqlstate) {
    auto r = owner_sql(sql);
    EXPECT_FALSE(r.has_value()) << sql;
    if (!r) {
      EXPECT_EQ(r.error().sqlstate, sqlstate) << sql << ": " << r.error().text;
    }
  };
  // The third placeholder, the email, stands without quotes so that it can take either NULL or a
  // quoted text.
  const std::string user = "INSERT INTO users VALUES ('{}', '{}', 'n', {}, now(), 'u', now(), 'u', '!', now(), false, "
                           "true, false)";
  // Two users without an email are accepted side by side, since NULLs don't collide in a unique
  // constraint, whereas a second 'x@y' is refused below.
  EXPECT_TRUE(owner_sql(fmt::format(fmt::runtime(user), "a1", "a1", "NULL") + "; " +
                        fmt::format(fmt::runtime(user), "a2", "a2", "NULL") + "; " +
                        fmt::format(fmt::runtime(user), "a3", "a3", "'x@y'"))
                  .has_value());
  fails(fmt::format(fmt::runtime(user), "a4", "a4", "'x@y'"), "23505");
  // The row id ur9 is new, so the refusal comes from the pair of user and role, which admin
  // already has.
  fails("INSERT INTO users_roles VALUES ('ur9', '00000000000000000000000004', '00000000000000000000000008', now(), "
        "'u', false)",
        "23505");
  fails("DELETE FROM roles WHERE name = 'sys_admin'", "23503");
  // A transaction's group must belong to its own project.
  fails("INSERT INTO transactions VALUES ('t2', 'p1', 'c1', 'e1', 'F', 'k', now(), 'u', 'g2')", "23503");
  // Project p1 already has a group named 'g'. The same id g9 is then accepted in p2 with another
  // name, which shows that the id was not the cause and that the refused row left nothing behind.
  fails("INSERT INTO groups VALUES ('g9', 'p1', 'g', '', now(), 'u', now(), 'u', false)", "23505");
  EXPECT_TRUE(owner_sql("INSERT INTO groups VALUES ('g9', 'p2', 'h', '', now(), 'u', now(), 'u', false)").has_value());
  // Executions: defaults; an external id may name several executions of a function (one whose run was
  // cancelled is used again), and the execute service decides which reuse it accepts.
  EXPECT_TRUE(owner_sql("INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, "
                        "triggered_by_id, external_uid) VALUES ('e2', 'p1', 'c1', 'fv1', now(), 'u', 'x'), ('e3', "
                        "'p1', 'c1', 'fv1', now(), 'u', NULL), ('e4', 'p1', 'c1', 'fv1', now(), 'u', NULL)")
                  .has_value());
  // A NULL on either side would make the whole concatenation NULL, so the result also shows that
  // both columns have defaults that aren't NULL.
  EXPECT_EQ(owner_value("SELECT trigger_type || '|' || function_id || '|' FROM executions WHERE id = 'e2'"), "M||");
  EXPECT_TRUE(owner_sql("INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, "
                        "triggered_by_id, external_uid) VALUES ('e5', 'p1', 'c1', 'fv1', now(), 'u', 'x')")
                  .has_value());
  // The run belongs to p1 but names g2, a group of p2, so it is refused as the transaction was
  // above.
  fails("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
        "function_id, trigger, triggered_on, triggered_by_id, status, group_id) VALUES ('r1', 'p1', 'c1', 'e1', "
        "'t1', 'f1', 'M', now(), 'u', 'S', 'g2')",
        "23503");
  fails("DELETE FROM collections WHERE id = 'c1'", "23503");
}

TEST_F(Catalog, WorkerAndActiveVersionViewsFilterTheirRows) {
  ASSERT_TRUE(install().has_value());
  seed_work();
  ASSERT_TRUE(owner_sql(R"(
    INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                       trigger, triggered_on, triggered_by_id, status, group_id)
      VALUES ('r1', 'p1', 'c1', 'e1', 't1', 'f1', 'M', now(), 'u', 'C', 'g1'),
             ('r2', 'p1', 'c1', 'e1', 't1', 'f2', 'M', now(), 'u', 'Y', 'g1');
    INSERT INTO logical_table_data_versions VALUES
      ('v0', 'p1', 'c1', 'e1', 't1', 'k', NULL, NULL, false, now(), 'u', 'g1'),
      ('v1', 'p1', 'c1', 'e1', 't1', 'k', 'r1', 0, false, now(), 'u', 'g1'),
      ('v2', 'p1', 'c1', 'e1', 't1', 'k', 'r2', 0, false, now(), 'u', 'g1');
    INSERT INTO workers (id, project_id, collection_id, execution_id, function_version_id, message_status, status,
                         worker_type, worker_enabled)
      VALUES ('w1', 'p1', 'c1', 'e1', 'fv1', 'N', 'S', 'F', true), ('w2', 'p1', 'c1', NULL, 'fv1', 'N', 'S', 'F', false);
  )")
                  .has_value());
  // v0 has no function run and counts as active, v1 belongs to r1 with status C and does too, but
  // v2 belongs to r2 with status Y and is left out.
  EXPECT_EQ(owner_rows("SELECT id FROM logical_table_data_versions__active ORDER BY id"),
            (std::vector<std::string>{"v0", "v1"}));
  // Unlike the active view, this one lists all three versions, v0 with no status as it has no run.
  // None of them has a physical version, hence the closing dash in each.
  EXPECT_EQ(owner_rows("SELECT coalesce(status, '-') || coalesce(physical_table_data_version_id, '-') FROM "
                       "table_data_versions__with_names ORDER BY id"),
            (std::vector<std::string>{"--", "C-", "Y-"}));
  // w1 is matched to r1 through its execution e1 and the function of fv1. w2 is disabled and has
  // no execution, and it is left out altogether: a row with a missing run would have appeared as
  // "<null>".
  EXPECT_EQ(owner_rows("SELECT id || logical_function_run_id || enabled FROM workers__with_names"),
            std::vector<std::string>{"w1r1true"});
}

} // namespace catalog_db_test
