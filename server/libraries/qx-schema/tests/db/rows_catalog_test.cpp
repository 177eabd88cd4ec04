// Catalog records decoded from the real tables and views of an installed catalog: every record reads
// every row of its source, which proves its columns' names, order, types and optionality against the
// schema.

#include <atomic>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/database/row.hpp"
#include "qx/objects/dxo/rows/collections.hpp"
#include "qx/objects/dxo/rows/data_versions.hpp"
#include "qx/objects/dxo/rows/functions.hpp"
#include "qx/objects/dxo/rows/identity.hpp"
#include "qx/objects/dxo/rows/metrics.hpp"
#include "qx/objects/dxo/rows/permissions.hpp"
#include "qx/objects/dxo/rows/runs.hpp"
#include "qx/objects/dxo/rows/tables.hpp"
#include "qx/objects/dxo/rows/transactions.hpp"
#include "qx/objects/dxo/rows/triggers.hpp"
#include "qx/objects/dxo/rows/workers.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using namespace qx::objects;
using namespace qx::objects::dxo;
using qx::testing::run_async;

const std::string admin_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// A 26-character identifier text: a symbol for the kind of thing, then a number. The last symbol
// carries only 3 of the 128 bits and stays 0.
std::string id(char kind, int n) {
  const char symbol = "0123456789ABCDEFGHIJKLMNOPQRSTUV"[(kind - 'A' + 10) % 32]; // W to Z wrap to 0 to 3
  std::string out(26, '0');
  out[19] = symbol;
  for (int i = 24; n > 0; --i, n /= 10)
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
  return out;
}
std::string lit(char kind, int n) { return "'" + id(kind, n) + "'"; }

const std::string U = lit('U', 1), P = lit('P', 1), G = lit('G', 1), B = lit('B', 1), S = lit('S', 1);

// An execution of the first function with one run: its first attempt ended and wrote the first
// table; a second logical version of that table has no physical version yet.
std::string runs(const std::string& c1, const std::string& f1, const std::string& fv1, const std::string& t1) {
  const std::string e = lit('E', 1), x = lit('A', 1), r = lit('L', 1), a = lit('M', 1), d1 = lit('N', 1),
                    d2 = lit('N', 2), v = lit('O', 1);
  return "INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on, "
         "triggered_by_id) VALUES (" +
         e + ", " + P + ", " + c1 + ", " + fv1 + ", " + f1 + ", now(), " + U +
         ");"
         "INSERT INTO transactions VALUES (" +
         x + ", " + P + ", " + c1 + ", " + e + ", 'F', 'k', now(), " + U + ", " + G +
         ");"
         "INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
         "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) VALUES (" +
         r + ", " + P + ", " + c1 + ", " + e + ", " + x + ", " + f1 + ", " + fv1 + ", 'M', now(), " + U + ", 'D', " +
         G +
         ");"
         "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
         "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status, started_on, ended_on, "
         "ended_on_hour_ms, metric_rows) VALUES (" +
         a + ", " + P + ", " + c1 + ", " + fv1 + ", " + e + ", " + x + ", now(), " + U + ", 'M', " + f1 +
         ", 'D', now(), now(), 3600000, 10);"
         "INSERT INTO logical_function_run_pointers VALUES (" +
         lit('H', 1) + ", " + P + ", " + r + ", 'B', " + a + ", now(), " + U +
         ", 'IM');"
         "INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id, "
         "function_version_id, execution_id, transaction_id, physical_function_run_id, function_param_pos, "
         "triggered_on, base_path) VALUES (" +
         v + ", " + P + ", " + c1 + ", " + t1 + ", 't1', " + lit('X', 1) + ", " + fv1 + ", " + e + ", " + x + ", " + a +
         ", 0, now(), '/d/1');"
         "INSERT INTO logical_table_data_versions VALUES (" +
         d1 + ", " + P + ", " + c1 + ", " + e + ", " + x + ", " + t1 + ", " + r + ", 0, false, now(), " + U + ", " + G +
         "), (" + d2 + ", " + P + ", " + c1 + ", " + e + ", " + x + ", " + t1 + ", NULL, NULL, false, now(), " + U +
         ", " + G +
         ");"
         "INSERT INTO logical_table_data_version_pointers VALUES (" +
         lit('I', 1) + ", " + P + ", " + d1 + ", 'B', " + v + ", now(), " + U +
         ", 'IM');"
         "INSERT INTO logical_function_run_inputs VALUES (" +
         lit('B', 9) + ", " + P + ", " + c1 + ", " + e + ", " + x + ", " + r + ", " + d1 + ", 0, 0, 0), (" +
         lit('B', 8) + ", " + P + ", " + c1 + ", " + e + ", " + x + ", " + r + ", NULL, NULL, NULL, 1);";
}

// One project with a group, two collections; in each a function (the first with a patch and a
// bundle) and a table; the second function depends on and is triggered by the first one's table;
// a per-project role. Users and the built-in roles come with the catalog.
std::string seed() {
  const std::string c1 = lit('C', 1), c2 = lit('C', 2), f1 = lit('F', 1), f2 = lit('F', 2), fv1 = lit('V', 1),
                    fv2 = lit('V', 2), t1 = lit('T', 1), t2 = lit('T', 2);
  return "INSERT INTO projects VALUES (" + P + ", 'one', '', '/p1', now(), " + U + ", now(), " + U +
         ", NULL);"
         "INSERT INTO groups VALUES (" +
         G + ", " + P + ", 'g', '', now(), " + U + ", now(), " + U +
         ", false);"
         "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
         "modified_by_id, group_id, collection_type) VALUES (" +
         c1 + ", " + P + ", 'c1', '', now(), " + U + ", now(), " + U + ", " + G + ", 'F'), (" + c2 + ", " + P +
         ", 'c2', '', now(), " + U + ", now(), " + U + ", " + G +
         ", 'F');"
         "INSERT INTO bundles VALUES (" +
         B + ", " + P + ", " + c1 + ", 'h', '/bundles/b1', 'R', now(), " + U +
         ");"
         // The second function leaves `enabled` unset (NULL), as rows written before it existed do.
         "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
         "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
         "defined_by_id, status, connector, connection, enabled) VALUES (" +
         fv1 + ", " + P + ", " + c1 + ", 'f1', 'd', 'P', '{}', " + f1 + ", '/f1', " + S + ", '/s', 'V1', " + B +
         ", 'x', now(), " + U + ", 'A', 'csv', 'local', true), (" + fv2 + ", " + P + ", " + c2 +
         ", 'f2', '', 'T', '{}', " + f2 + ", NULL, " + S + ", '/s', 'V1', " + B + ", 'y', now(), " + U +
         ", 'F', NULL, NULL, NULL);"
         "INSERT INTO function_patches VALUES (" +
         lit('W', 1) + ", " + P + ", " + fv1 + ", " + f1 + ", " + c1 + ", 'z', " + B + ", '{}', '', now(), " + U +
         ", 'A');"
         // The second table has no parameter position and leaves `partitioned` unset.
         "INSERT INTO tables VALUES (" +
         lit('X', 1) + ", " + P + ", " + c1 + ", " + t1 + ", 't1', " + f1 + ", " + fv1 + ", 0, false, true, now(), " +
         U + ", 'A', 'R'), (" + lit('X', 2) + ", " + P + ", " + c2 + ", " + t2 + ", 't2', " + f2 + ", " + fv2 +
         ", NULL, true, NULL, now(), " + U +
         ", 'F', 'DQD');"
         "INSERT INTO dependencies VALUES (" +
         lit('Y', 1) + ", " + P + ", " + c2 + ", " + lit('D', 1) + ", " + f2 + ", " + c1 + ", " + f1 + ", " + t1 +
         ", 'HEAD', 0, 'A', now(), " + U +
         ", false);"
         "INSERT INTO triggers VALUES (" +
         lit('Z', 1) + ", " + P + ", " + c2 + ", " + lit('R', 1) + ", " + f2 + ", " + c1 + ", " + f1 + ", " + t1 +
         ", 'F', now(), " + U +
         ", false);"
         "INSERT INTO roles VALUES (" +
         lit('Q', 1) + ", 'one admins', '', now(), " + U + ", now(), " + U + ", 'project_admin', " + P +
         ", false);"
         // A worker of the second function, which has no execution, transaction or run yet.
         "INSERT INTO workers VALUES (" +
         lit('K', 1) + ", " + P + ", " + c2 + ", NULL, NULL, " + fv2 +
         ", NULL, 'N', NULL, NULL, 'S', 'F', true, NULL);" + runs(c1, f1, fv1, t1) +
         "INSERT INTO connections VALUES (" + lit('J', 1) + ", " + P + ", 'postgres', now(), " + U + ", now(), " + U +
         "); INSERT INTO sessions VALUES (" + lit('S', 7) + ", " + lit('S', 8) + ", " + U +
         ", now(), now() + interval '1 hour', now(), 'a');";
}

class CatalogRows : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    params_ = {"rows_" + suffix, "rows_owner_" + suffix, "pw_" + suffix, "rows_app_" + suffix};
    const auto& pg = qx::testing::postgres();
    run_async([&]() -> asio::awaitable<int> {
      const PoolOptions options;
      const std::vector<std::string> no_statements;
      auto server = (co_await PgPool::open(pg.settings(pg.superuser, ""), options, no_statements)).value();
      auto provisioned = co_await provision_component(*server, params_);
      if (!provisioned)
        throw std::runtime_error(provisioned.error().message());

      const auto& source = qx::schema::apiserver_component().schema_source();
      Statements on_schema = {"SET search_path TO " + quote_identifier(params_.schema)};
      auto pool = (co_await PgPool::open(owner(), options, on_schema)).value();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      std::vector<PgParam> setting{std::string(qx::schema::admin_password_hash_setting), admin_hash};
      (co_await tx.connection().query("SELECT set_config($1, $2, true)", setting)).value();
      auto installed = co_await upgrade_component(conn, tx.connection(), source);
      if (!installed)
        throw std::runtime_error(installed.error().message());
      (co_await tx.commit()).value();

      auto c = (co_await PgConnection::connect(owner(), 5s)).value();
      auto seeded = co_await c->execute_script(bypass() + "; " + seed());
      if (!seeded)
        throw std::runtime_error(seeded.error().text);
      co_return 0;
    });
  }

  static PgSettings owner() { return qx::testing::postgres().settings(params_.owner, params_.owner_password); }
  static std::string bypass() {
    return "SET search_path TO " + quote_identifier(params_.schema) +
           "; SELECT set_config('app.bypass_rls', 'on', false)";
  }

  // The rows of a query as the owner, every project visible, in the binary form the decoders read.
  static PgRows rows(const std::string& sql) {
    return run_async([&]() -> asio::awaitable<PgRows> {
      auto c = (co_await PgConnection::connect(owner(), 5s)).value();
      (co_await c->execute_script(bypass())).value();
      const std::vector<PgParam> none;
      auto result = co_await c->query(sql, none, PgFormat::Binary);
      if (!result)
        throw std::runtime_error(result.error().text);
      co_return std::move(*result);
    });
  }

  template <class Record> static std::vector<Record> decode(const std::string& sql) {
    auto records = decode_rows<Record>(rows(sql));
    if (!records)
      throw std::runtime_error(sql + ": " + records.error().text);
    return std::move(*records);
  }

  static inline ProvisionParams params_;
};

struct Source {
  std::string record;
  std::string query;
  std::size_t count;
  std::function<PgResultOf<std::size_t>(const PgRows&)> decode;
};

template <class Record> std::function<PgResultOf<std::size_t>(const PgRows&)> decoder() {
  return [](const PgRows& r) -> PgResultOf<std::size_t> {
    auto records = decode_rows<Record>(r);
    if (!records)
      return std::unexpected(std::move(records).error());
    return records->size();
  };
}

std::string all(const std::string& relation) { return "SELECT * FROM " + relation; }

TEST_F(CatalogRows, EveryRecordDecodesEveryRowOfItsSource) {
  const std::vector<Source> sources = {
      {"FunctionDB", all("functions"), 2, decoder<FunctionDB>()},
      {"FunctionDB", all("functions_current"), 2, decoder<FunctionDB>()},
      {"FunctionDBWithNames", all("functions__with_names"), 2, decoder<FunctionDBWithNames>()},
      {"FunctionVersionDBWithNames", all("function_versions__with_names"), 3, decoder<FunctionVersionDBWithNames>()},
      {"FunctionPatchDB", all("function_patches"), 1, decoder<FunctionPatchDB>()},
      {"FunctionDBWithBundlePath",
       "SELECT functions.*, bundles.base_path AS bundle_base_path FROM functions JOIN bundles ON bundles.id = "
       "functions.bundle_id",
       2, decoder<FunctionDBWithBundlePath>()},
      {"TableDB", all("tables"), 2, decoder<TableDB>()},
      {"TableDB", all("tables_current"), 2, decoder<TableDB>()},
      {"TableDBWithNames", all("tables__with_names"), 2, decoder<TableDBWithNames>()},
      {"DependencyDB", all("dependencies"), 1, decoder<DependencyDB>()},
      {"DependencyDB", all("dependencies_current"), 1, decoder<DependencyDB>()},
      {"DependencyDBWithNames", all("dependencies__with_names"), 1, decoder<DependencyDBWithNames>()},
      {"TriggerDB", all("triggers"), 1, decoder<TriggerDB>()},
      {"TriggerDB", all("triggers_current"), 1, decoder<TriggerDB>()},
      {"TriggerDBWithNames", all("triggers__with_names"), 1, decoder<TriggerDBWithNames>()},
      {"CollectionDB", all("collections_resolved"), 2, decoder<CollectionDB>()},
      {"ActiveCollectionDB", all("collections_active"), 2, decoder<ActiveCollectionDB>()},
      {"ActiveCollectionDBWithNames", all("collections__with_names"), 2, decoder<ActiveCollectionDBWithNames>()},
      {"GroupDBWithNames", all("groups__with_names"), 1, decoder<GroupDBWithNames>()},
      {"WorkerDBWithNames", all("workers__with_names"), 1, decoder<WorkerDBWithNames>()},
      {"PermissionDB", all("permissions"), 6, decoder<PermissionDB>()},
      {"PermissionDBWithNames", all("permissions__with_names"), 6, decoder<PermissionDBWithNames>()},
      {"LogicalFunctionRunDB", all("logical_function_runs"), 1, decoder<LogicalFunctionRunDB>()},
      {"PhysicalFunctionRunDB", all("physical_function_runs"), 1, decoder<PhysicalFunctionRunDB>()},
      {"PhysicalFunctionRunDB", all("physical_function_runs__with_names"), 1, decoder<PhysicalFunctionRunDB>()},
      {"PhysicalFunctionRunToExecute",
       "SELECT r.*, f.storage_version, f.bundle_id, f.defined_on, f.decorator, b.base_path AS bundle_base_path, "
       "f.stage_id, f.stage_base_path, c.effective_base_path AS collection_base_path FROM "
       "physical_function_runs__with_names r JOIN functions f ON f.id = r.function_version_id JOIN bundles b ON b.id = "
       "f.bundle_id JOIN collections_resolved c ON c.id = r.collection_id",
       1, decoder<PhysicalFunctionRunToExecute>()},
      {"PhysicalFunctionRunDBWithNames", all("physical_function_runs__with_names"), 1,
       decoder<PhysicalFunctionRunDBWithNames>()},
      {"GroupDB", all("groups"), 1, decoder<GroupDB>()},
      {"ConnectionDB", all("connections"), 1, decoder<ConnectionDB>()},
      {"BundleDB", all("bundles"), 1, decoder<BundleDB>()},
      {"SessionDB", all("sessions"), 1, decoder<SessionDB>()},
      {"TransactionDB", all("transactions"), 1, decoder<TransactionDB>()},
      {"InflightRow",
       "SELECT r.project_id, p.name AS project_name, r.collection_id, c.name AS collection_name, r.group_id, g.name AS "
       "group_name, r.status, count(*) AS count FROM logical_function_runs r JOIN collections_resolved c ON c.id = "
       "r.collection_id LEFT JOIN projects p ON p.id = r.project_id LEFT JOIN groups g ON g.id = r.group_id GROUP BY "
       "1, 2, 3, 4, 5, 6, 7",
       1, decoder<InflightRow>()},
      {"NodeOutputTableRow",
       "SELECT a.ended_on_hour_ms AS bucket, a.project_id, a.collection_id, r.group_id, r.status, v.table_id FROM "
       "physical_table_data_versions v JOIN physical_function_runs a ON a.id = v.physical_function_run_id JOIN "
       "logical_function_run_pointers_current p ON p.physical_function_run_id = a.id JOIN logical_function_runs r ON "
       "r.id = p.logical_function_run_id",
       1, decoder<NodeOutputTableRow>()},
      {"LogicalFunctionRunInputDB", all("logical_function_run_inputs"), 2, decoder<LogicalFunctionRunInputDB>()},
      {"FunctionRun", all("function_runs__with_names"), 1, decoder<FunctionRun>()},
      {"LogicalFunctionRunPointerDB", all("logical_function_run_pointers"), 1, decoder<LogicalFunctionRunPointerDB>()},
      {"LogicalFunctionRunPointerDB", all("logical_function_run_pointers_current"), 1,
       decoder<LogicalFunctionRunPointerDB>()},
      {"LogicalTableDataVersionPointerDB", all("logical_table_data_version_pointers"), 1,
       decoder<LogicalTableDataVersionPointerDB>()},
      {"LogicalTableDataVersionPointerDB", all("logical_table_data_version_pointers_current"), 1,
       decoder<LogicalTableDataVersionPointerDB>()},
      {"PhysicalTableDataVersionDB", all("physical_table_data_versions"), 1, decoder<PhysicalTableDataVersionDB>()},
      {"PhysicalTableDataVersionDBWithFunction", all("physical_table_data_versions__with_function"), 1,
       decoder<PhysicalTableDataVersionDBWithFunction>()},
      {"PhysicalTableDataVersionDBWithNames", all("physical_table_data_versions__with_names"), 1,
       decoder<PhysicalTableDataVersionDBWithNames>()},
      {"LogicalTableDataVersionDB", all("logical_table_data_versions"), 2, decoder<LogicalTableDataVersionDB>()},
      {"TableDataVersionDBWithNames", all("table_data_versions__with_names"), 2,
       decoder<TableDataVersionDBWithNames>()},
      {"WorkerDB", all("workers"), 1, decoder<WorkerDB>()},
      {"UserDB", all("users"), 2, decoder<UserDB>()},
      {"UserDBWithNames", all("users__with_names"), 2, decoder<UserDBWithNames>()},
      {"RoleDB", all("roles"), 4, decoder<RoleDB>()},
      {"RoleDBWithNames", all("roles__with_names"), 4, decoder<RoleDBWithNames>()},
      {"UserRoleDB", all("users_roles"), 2, decoder<UserRoleDB>()},
      {"UserRoleDBWithNames", all("users_roles__with_names"), 2, decoder<UserRoleDBWithNames>()},
      {"ActiveProjectDB", all("projects_active"), 1, decoder<ActiveProjectDB>()},
      {"ActiveProjectDBWithNames", all("projects__with_names"), 1, decoder<ActiveProjectDBWithNames>()},
  };
  for (const auto& s : sources) {
    auto decoded = s.decode(rows(s.query));
    ASSERT_TRUE(decoded.has_value()) << s.record << " from " << s.query << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, s.count) << s.record << " from " << s.query;
  }
}

TEST_F(CatalogRows, UnsetFlagsReadAsFalse) {
  const auto functions = decode<FunctionDB>("SELECT * FROM functions ORDER BY name");
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_TRUE(static_cast<bool>(functions[0].enabled));
  EXPECT_FALSE(static_cast<bool>(functions[1].enabled));

  const auto tables = decode<TableDBWithNames>("SELECT * FROM tables__with_names ORDER BY name");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_TRUE(static_cast<bool>(tables[0].partitioned));
  EXPECT_FALSE(static_cast<bool>(tables[0].system));
  EXPECT_FALSE(static_cast<bool>(tables[1].partitioned)); // NULL
  EXPECT_FALSE(static_cast<bool>(tables[1].system));      // NULL: no parameter position
  EXPECT_FALSE(tables[1].function_param_pos.has_value());
  EXPECT_EQ(tables[1].table_type, TableType::DQData);
  EXPECT_TRUE(static_cast<bool>(tables[1].private_));

  // Other required flags still refuse NULL.
  auto refused =
      decode_rows<TableDB>(rows("SELECT id, collection_id, table_id, name, function_id, function_version_id, "
                                "function_param_pos, NULL::bool AS private, partitioned, defined_on, "
                                "defined_by_id, status, table_type FROM tables"));
  EXPECT_FALSE(refused.has_value());
}

TEST_F(CatalogRows, OptionalColumnsReadNullAsAbsent) {
  const auto functions = decode<FunctionDBWithNames>("SELECT * FROM functions__with_names ORDER BY name");
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(functions[0].connector->str(), "csv");
  EXPECT_EQ(functions[0].base_path->str(), "/f1");
  EXPECT_FALSE(functions[1].connector.has_value());
  EXPECT_FALSE(functions[1].connection.has_value());
  EXPECT_FALSE(functions[1].base_path.has_value());
  EXPECT_EQ(functions[1].collection.str(), "c2");

  const auto versions = decode<FunctionVersionDBWithNames>(
      "SELECT * FROM function_versions__with_names WHERE function_id = " + lit('F', 1) +
      " ORDER BY patch_of NULLS FIRST");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_FALSE(versions[0].patch_of.has_value());
  ASSERT_TRUE(versions[1].patch_of.has_value());
  EXPECT_EQ(*versions[1].patch_of, versions[0].id);

  const auto roles = decode<RoleDB>("SELECT * FROM roles ORDER BY project_id NULLS FIRST, name");
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_FALSE(roles[0].project_id.has_value());
  ASSERT_TRUE(roles[3].project_id.has_value());
  EXPECT_EQ(roles[3].kind, RoleKind::ProjectAdmin);
}

TEST_F(CatalogRows, NamedViewsCarryTheNamesOfWhatTheyJoin) {
  const auto triggers = decode<TriggerDBWithNames>(all("triggers__with_names"));
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].collection.str(), "c2");
  EXPECT_EQ(triggers[0].trigger_by_collection.str(), "c1");
  EXPECT_EQ(triggers[0].status, TriggerStatus::Frozen);

  const auto dependencies = decode<DependencyDBWithNames>(all("dependencies__with_names"));
  ASSERT_EQ(dependencies.size(), 1u);
  EXPECT_EQ(dependencies[0].table_collection.str(), "c1");

  // A table row has no collection name.
  EXPECT_FALSE(decode_rows<TriggerDBWithNames>(rows(all("triggers"))).has_value());
  EXPECT_FALSE(decode_rows<ActiveProjectDBWithNames>(rows(all("projects"))).has_value());
}

} // namespace
