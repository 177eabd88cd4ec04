#pragma once
// A catalog installed on the test PostgreSQL, with a small set of rows in every table the row records
// read: one project, group, two collections, functions, tables, dependencies, triggers, a run with
// its attempt, data versions and pointers, a worker, a connection and a session. A suite derives from
// SeededCatalog; every suite gets its own schema and roles.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/database/row.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/schema/row_decoders.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace qx::schema::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx::testing::run_async;

// A 26-character identifier text: a symbol for the kind of thing, then a number. The last symbol
// carries only 3 of the 128 bits and stays 0.
inline std::string id(char kind, int n) {
  const char symbol = "0123456789ABCDEFGHIJKLMNOPQRSTUV"[(kind - 'A' + 10) % 32]; // W to Z wrap to 0 to 3
  std::string out(26, '0');
  out[19] = symbol;
  for (int i = 24; n > 0; --i, n /= 10)
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
  return out;
}
inline std::string lit(char kind, int n) { return "'" + id(kind, n) + "'"; }

const std::string U = lit('U', 1), P = lit('P', 1), G = lit('G', 1), B = lit('B', 1), S = lit('S', 1);

// The project and its group that the seeded rows belong to.
inline std::string project_and_group() {
  return "INSERT INTO projects VALUES (" + P + ", 'one', '', '/p1', now(), " + U + ", now(), " + U +
         ", NULL); INSERT INTO groups VALUES (" + G + ", " + P + ", 'g', '', now(), " + U + ", now(), " + U +
         ", false);";
}

// An execution of the first function with one run: its first attempt ended and wrote the first
// table; a second logical version of that table has no physical version yet.
inline std::string runs(const std::string& c1, const std::string& f1, const std::string& fv1, const std::string& t1) {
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
inline std::string seed() {
  const std::string c1 = lit('C', 1), c2 = lit('C', 2), f1 = lit('F', 1), f2 = lit('F', 2), fv1 = lit('V', 1),
                    fv2 = lit('V', 2), t1 = lit('T', 1), t2 = lit('T', 2);
  return project_and_group() +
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

class SeededCatalog : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("rows");
    catalog_.sql(seed());
  }

  // The rows of a query as the owner, every project visible, in the binary form the decoders read.
  static PgRows rows(const std::string& sql) { return catalog_.rows(sql, {}, PgFormat::Binary); }

  template <class Record> static std::vector<Record> decode(const std::string& sql) {
    auto records = decode_rows<Record>(rows(sql));
    if (!records)
      throw std::runtime_error(sql + ": " + records.error().text);
    return std::move(*records);
  }

  static inline qx::testing::TestCatalog catalog_;
};

} // namespace qx::schema::testing
