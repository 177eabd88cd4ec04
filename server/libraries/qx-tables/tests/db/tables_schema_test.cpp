// The table schema service against an installed catalog: the table in force at the requested time,
// its newest data version with data, and the columns of that version's stored Parquet file.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <duckdb.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/tables/table_schema.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace tables_schema_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qx::objects;
using namespace qx::records;
using qx::Result;
using qx::tables::TableSchemaService;
using qx::testing::run_async;

// A 26-character id in its text form: a symbol for the kind of row, then a number; the last symbol
// stays 0.
std::string id(char kind, int n) {
  std::string out(26, '0');
  out[19] = static_cast<char>(std::tolower(static_cast<unsigned char>(kind)));
  for (int i = 24; n > 0; --i, n /= 10)
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
  return out;
}
std::string lit(char kind, int n) { return "'" + id(kind, n) + "'"; }

const std::string U = "'" + std::string(qx::schema::admin_user_id) + "'";
const std::string P = lit('P', 1), G = lit('G', 1), C = lit('C', 1), C2 = lit('C', 2), F = lit('F', 1),
                  FV = lit('V', 1), E = lit('E', 1), A = lit('A', 1);

// Days of January 2026, and that month's first day as epoch milliseconds.
std::string day(int d, int hour = 0) { return fmt::format("'2026-01-{:02}T{:02}:00:00Z'", d, hour); }
constexpr std::int64_t jan_1 = 1767225600000;
AtTime at_day(int d, int hour = 0) {
  return AtTime::from_millis(jan_1 + (d - 1) * 86400000LL + hour * 3600000LL).value();
}

std::string table_sql(int version, int table, std::string_view name, const std::string& defined_on,
                      std::string_view status) {
  return fmt::format("INSERT INTO tables VALUES ({}, {}, {}, {}, '{}', {}, {}, 0, false, false, {}, {}, '{}', 'R');",
                     lit('K', version), P, C, lit('T', table), name, F, FV, defined_on, U, status);
}

// The run of execution n, in a status ("C" committed).
std::string run_sql(int n, std::string_view status) {
  return fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
                     "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) "
                     "VALUES ({}, {}, {}, {}, {}, {}, {}, 'M', now(), {}, '{}', {});",
                     lit('L', n), P, C, lit('E', n), lit('A', n), F, FV, U, status, G);
}

std::string physical_sql(int n, int table, int table_version, const std::string& triggered_on, bool has_data) {
  return fmt::format(
      "INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id, "
      "function_version_id, execution_id, transaction_id, physical_function_run_id, function_param_pos, "
      "triggered_on, base_path, has_data) VALUES ({}, {}, {}, {}, 't', {}, {}, {}, {}, {}, 0, {}, '/', {});",
      lit('O', n), P, C, lit('T', table), lit('K', table_version), FV, E, A, lit('M', 1), triggered_on, has_data);
}

std::string logical_sql(int n, int table, const std::string& triggered_on, std::optional<int> producer_run) {
  return fmt::format("INSERT INTO logical_table_data_versions VALUES ({}, {}, {}, {}, {}, {}, {}, 0, false, {}, {}, "
                     "{});",
                     lit('N', n), P, C, E, A, lit('T', table), producer_run ? lit('L', *producer_run) : "NULL",
                     triggered_on, U, G);
}

// Pointer n from logical version `logical` to physical version `physical`.
std::string pointer_sql(int n, int logical, int physical, std::string_view status, const std::string& set_on) {
  return fmt::format("INSERT INTO logical_table_data_version_pointers VALUES ({}, {}, {}, '{}', {}, {}, {}, 'IM');",
                     lit('I', n), P, lit('N', logical), status, lit('O', physical), set_on, U);
}

// Physical version n of a table, its logical version n triggered at a time and the Bound pointer
// between them.
std::string data_version_sql(int n, int table, int table_version, const std::string& triggered_on, bool has_data,
                             std::optional<int> producer_run) {
  return physical_sql(n, table, table_version, triggered_on, has_data) +
         logical_sql(n, table, triggered_on, producer_run) + pointer_sql(n, n, n, "B", triggered_on);
}

std::string execution_sql(int n) {
  return fmt::format("INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, "
                     "triggered_on, triggered_by_id) VALUES ({0}, {1}, {2}, {3}, {4}, now(), {5});"
                     "INSERT INTO transactions VALUES ({6}, {1}, {2}, {0}, 'F', 'k', now(), {5}, {7});",
                     lit('E', n), P, C, FV, F, U, lit('A', n), G);
}

std::string seed() {
  return "INSERT INTO projects VALUES (" + P + ", 'one', '', '/p1', now(), " + U + ", now(), " + U +
         ", NULL); INSERT INTO groups VALUES (" + G + ", " + P + ", 'g', '', now(), " + U + ", now(), " + U +
         ", false);"
         "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
         "modified_by_id, group_id, collection_type) VALUES (" +
         C + ", " + P + ", 'sales', '', now(), " + U + ", now(), " + U + ", " + G + ", 'F'), (" + C2 + ", " + P +
         ", 'other', '', now(), " + U + ", now(), " + U + ", " + G +
         ", 'F');"
         "INSERT INTO bundles VALUES ('000000000000000000000b0010', " +
         P + ", " + C + ", 'h', '/bundles/b1', 'R', now(), " + U +
         ");"
         "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
         "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
         "defined_by_id, status, connector, connection, enabled) VALUES (" +
         FV + ", " + P + ", " + C + ", 'f1', 'd', 'P', '{}', " + F +
         ", '/f1', '000000000000000000000s0010', '/s', 'V1', '000000000000000000000b0010', 'x', " + day(1) + ", " + U +
         ", 'A', 'csv', 'local', true);" +
         // t1 has data; "empty" never had any; "gone" was deleted on the 5th; "lost" has a data
         // version whose file is missing.
         table_sql(1, 1, "t1", day(1), "A") + table_sql(2, 2, "empty", day(1), "A") +
         table_sql(3, 3, "gone", day(1), "A") + table_sql(4, 3, "gone", day(5), "D") +
         table_sql(5, 4, "lost", day(1), "F") + table_sql(6, 5, "pointed", day(1), "A") +
         table_sql(7, 6, "tied", day(1), "A") + execution_sql(1) + execution_sql(2) + run_sql(1, "C") +
         run_sql(2, "R") +
         "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
         "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status, started_on, ended_on, "
         "ended_on_hour_ms, metric_rows) VALUES (" +
         lit('M', 1) + ", " + P + ", " + C + ", " + FV + ", " + E + ", " + A + ", now(), " + U + ", 'M', " + F +
         ", 'D', now(), now(), 3600000, 10);" +
         // t1: committed data on the 2nd, a committed version without data on the 3rd, data of a run
         // still running on the 4th.
         data_version_sql(1, 1, 1, day(2), true, 1) + data_version_sql(2, 1, 1, day(3), false, 1) +
         data_version_sql(3, 1, 1, day(4), true, 2) + data_version_sql(4, 4, 5, day(2), true, std::nullopt) +
         // "pointed": one logical version without a producing run, bound to version 5 and later to
         // version 6; a Voided pointer to version 7 is newer still.
         physical_sql(5, 5, 6, day(2), true) + physical_sql(6, 5, 6, day(2), true) +
         physical_sql(7, 5, 6, day(2), true) + logical_sql(5, 5, day(2), std::nullopt) +
         pointer_sql(5, 5, 5, "B", day(2)) + pointer_sql(6, 5, 6, "B", day(3)) + pointer_sql(7, 5, 7, "V", day(4)) +
         // "tied": two logical versions triggered at the same time; the greater id wins.
         data_version_sql(8, 6, 7, day(2), true, 1) + data_version_sql(9, 6, 7, day(2), true, 1);
}

// The stored file of physical version n of a table: /c/<collection>/d/<version>/t/<table>/<table version>.t
fs::path data_file(const fs::path& root, int n, int table, int table_version) {
  return root / "c" / id('C', 1) / "d" / id('O', n) / "t" / id('T', table) / (id('K', table_version) + ".t");
}

void write_parquet(const fs::path& file, const std::string& select) {
  fs::create_directories(file.parent_path());
  duckdb_database db = nullptr;
  duckdb_connection connection = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &connection), DuckDBSuccess);
  duckdb_result result;
  const std::string sql = "COPY (" + select + ") TO '" + file.string() + "' (FORMAT parquet)";
  const bool ok = duckdb_query(connection, sql.c_str(), &result) == DuckDBSuccess;
  EXPECT_TRUE(ok) << duckdb_result_error(&result);
  duckdb_destroy_result(&result);
  duckdb_disconnect(&connection);
  duckdb_close(&db);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

class TableSchemaRead : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("table_schema");
    catalog_.sql(seed());
    std::string pattern = (fs::temp_directory_path() / "qx-table-schema-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    write_parquet(data_file(root_, 1, 1, 1), "SELECT 1::INTEGER AS a, 'r' AS \"$qx.id\", 2.5::DECIMAL(10,2) AS b, "
                                             "7::BIGINT AS \"$qx\", 'v' AS \"a$qx.b\"");
    write_parquet(data_file(root_, 3, 1, 1), "SELECT 1.5::DOUBLE AS x");
    for (int n : {5, 6, 7})
      write_parquet(data_file(root_, n, 5, 6), fmt::format("SELECT 1 AS p{}", n));
    for (int n : {8, 9})
      write_parquet(data_file(root_, n, 6, 7), fmt::format("SELECT 1 AS p{}", n));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static Result<TableSchemaService::Response> call(const std::string& collection, const std::string& table, AtTime at,
                                                   bool uncommitted,
                                                   UserId user = UserId::parse(qx::schema::admin_user_id).value()) {
    TableParam path{CollectionIdName::parse(collection).value(), TableIdName::parse(table).value()};
    TableAtIdName params = TableAtIdName::of(path, AtTimeParam{at}, uncommitted);
    std::optional<Result<TableSchemaService::Response>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto pool = co_await catalog_.open_serving();
      auto registry = std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds());
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(registry, pool);
      auto storage = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
          {.id = "root", .path = "/", .uri = "file://" + root_.string() + "/", .options = std::nullopt}});
      if (!storage)
        throw std::runtime_error(storage.error().message());
      auto shared_storage = std::make_shared<qx::storage::Storage>(std::move(*storage));
      TableSchemaService service = qx::tables::table_schema_service(pool, rbac, shared_storage, blocking_);
      qx::tower::ScopedRequest<ReadRequest<TableAtIdName>> request{
          ReadRequest<TableAtIdName>{RequestContext::for_session(AccessTokenId::new_id(), user), params},
          ProjectId::parse(id('P', 1)).value()};
      out.emplace(co_await service.call(std::move(request)));
      co_return 0;
    });
    return std::move(*out);
  }

  static Fields fields_of(const TableSchema& schema) {
    Fields out;
    for (const SchemaField& field : schema.fields)
      out.emplace_back(field.name, field.type_);
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline fs::path root_;
  static inline asio::thread_pool blocking_{1};
};

const Fields committed_fields = {{"a", "INTEGER"}, {"b", "DECIMAL(10,2)"}, {"$qx", "BIGINT"}, {"a$qx.b", "VARCHAR"}};

TEST_F(TableSchemaRead, DescribesTheNewestDataVersionWithData) {
  struct Case {
    std::string name, collection, table;
    AtTime at;
    bool uncommitted;
    Fields expected;
  };
  const AtTime now = AtTime::from_millis(jan_1 + 400LL * 86400000LL).value();
  const std::vector<Case> cases = {
      // The version of the 4th belongs to a run not committed yet; the one of the 3rd has no data.
      {"committed", "sales", "t1", now, false, committed_fields},
      {"by ids", "~" + id('C', 1), "~" + id('T', 1), now, false, committed_fields},
      {"uncommitted", "sales", "t1", now, true, {{"x", "DOUBLE"}}},
      {"before the uncommitted run", "sales", "t1", at_day(3, 12), true, committed_fields},
      {"at the data's time", "sales", "t1", at_day(2), false, committed_fields},
      {"before any data", "sales", "t1", at_day(1, 12), true, {}},
      {"never had data", "sales", "empty", now, false, {}},
      {"before its deletion", "sales", "gone", at_day(4), false, {}},
      // Only the newest Bound pointer of a logical version counts.
      {"current pointer", "sales", "pointed", now, false, {{"p6", "INTEGER"}}},
      {"current pointer, uncommitted", "sales", "pointed", now, true, {{"p6", "INTEGER"}}},
      {"same time, greater id", "sales", "tied", now, false, {{"p9", "INTEGER"}}},
  };
  for (const Case& c : cases) {
    auto answer = call(c.collection, c.table, c.at, c.uncommitted);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_EQ(fields_of(answer->data), c.expected) << c.name;
  }
}

TEST_F(TableSchemaRead, TheAnswerIsTheFieldsListInColumnOrder) {
  auto answer = call("sales", "t1", AtTime::from_millis(jan_1 + 400LL * 86400000LL).value(), false);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(
      to_json_text(answer->data),
      R"j({"fields":[{"name":"a","type":"INTEGER"},{"name":"b","type":"DECIMAL(10,2)"},{"name":"$qx","type":"BIGINT"},{"name":"a$qx.b","type":"VARCHAR"}]})j");
  auto empty = call("sales", "empty", AtTime::from_millis(jan_1 + 400LL * 86400000LL).value(), false);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(to_json_text(empty->data), R"j({"fields":[]})j");
}

TEST_F(TableSchemaRead, TablesNotInForceAtTheTimeAreNotFound) {
  struct Case {
    std::string name, collection, table;
    AtTime at;
  };
  const AtTime now = AtTime::from_millis(jan_1 + 400LL * 86400000LL).value();
  const std::vector<Case> cases = {
      {"unknown table", "sales", "nope", now},
      {"other collection", "other", "t1", now},
      {"before its definition", "sales", "t1", AtTime::from_millis(jan_1 - 86400000LL).value()},
      {"deleted", "sales", "gone", now},
      {"deleted, by id", "sales", "~" + id('T', 3), now},
  };
  for (const Case& c : cases) {
    auto answer = call(c.collection, c.table, c.at, false);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().code(), "SqlError::1001") << c.name;
    EXPECT_EQ(answer.error().api_error(), qx::ApiError::NotFound) << c.name;
    EXPECT_EQ(answer.error().message(), "[Table] The requested entity was not found") << c.name;
  }
}

TEST_F(TableSchemaRead, AMissingDataFileIsAnInternalError) {
  auto answer = call("sales", "lost", AtTime::from_millis(jan_1 + 400LL * 86400000LL).value(), false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "StorageServiceError::5001");
  EXPECT_EQ(answer.error().api_error(), qx::ApiError::InternalError);
  EXPECT_TRUE(answer.error().message().starts_with("Could not create lazy frame to get schema: "))
      << answer.error().message();
}

TEST_F(TableSchemaRead, ACallerWhoCannotViewTheProjectIsRefused) {
  auto answer = call("sales", "t1", AtTime::from_millis(jan_1 + 400LL * 86400000LL).value(), false, UserId::new_id());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "RbacError::3000");
  EXPECT_EQ(answer.error().api_error(), qx::ApiError::Forbidden);
}

} // namespace tables_schema_test
