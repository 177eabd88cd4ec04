// The tables store on a real catalog: the newest data version of a table, as its schema, sample and
// download find it, is planned once for the connection and that plan serves every call, whatever the
// table and the time.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <boost/json.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/daos/tables.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/read_records.hpp"
#include "qx/schema/columns.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/run_graph.hpp"

namespace tables_store_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::testing::run_async;
using Db = qx::queries::CatalogConnection;

// Checks two reads of a table's data versions, each test on a catalog of its own. The first asks
// for the newest version eight times on one connection, then reads from the server's own counters
// how that statement was planned. The second fills a table with twelve unlike versions, builds one
// list query for each order and filter the list definition allows, and runs each both through the
// store's page and through the view. Both work inside a transaction that is rolled back, after the
// seed rows were written outside it.
TEST(TablesStore, TheNewestDataVersionIsPlannedOnceForEveryCall) {
  const auto catalog = qx::testing::TestCatalog::installed("tables_store");
  const qx::testing::RunGraph g(catalog);
  const std::string e = g.execution(), t = g.transaction(e), run = g.run(e, t, "C");
  const std::string attempt = g.attempt(run, "D"), table = qx::testing::new_id();
  const std::string older = g.version(e, t, run, std::nullopt, table, "2026-01-01 00:00:00+00");
  const std::string newer = g.version(e, t, run, std::nullopt, table, "2026-01-02 00:00:00+00");
  // Both versions get data and a pointer to it, so a call finds one whether its time falls before
  // or after the newer version.
  for (const std::string& version : {older, newer}) {
    const std::string physical = g.physical_version(attempt, table, "t");
    catalog.sql(fmt::format("UPDATE physical_table_data_versions SET has_data = true WHERE id = '{}'", physical));
    g.version_pointer(version, "B", physical, "2026-01-03 00:00:00+00", "ID");
  }
  const int calls = 8;
  const auto plans = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    auto connection = co_await catalog.connect();
    Db db(*connection);
    (void)(co_await connection->execute_script("BEGIN")).value();
    // The times go from 2026-01-01 00:00 UTC in steps of twelve hours: i = 2 falls exactly on the
    // newer version's time, and i = 7 is 2026-01-04 12:00.
    for (int i = 0; i < calls; ++i) {
      // Each call a time of its own; the first ones before the newer version.
      const TriggeredOn at = TriggeredOn::from_millis(1767225600000 + 3600000 * 12 * i).value();
      auto found = co_await qx::queries::newest_data_version_at(db, at, TableId::parse(table).value(), false);
      // EXPECT rather than ASSERT, here and in the other coroutine: ASSERT leaves with a plain
      // return, which a coroutine may not contain.
      EXPECT_TRUE(found && *found) << (found ? "none" : found.error().message());
    }
    // The view lists the prepared statements of the current session alone, so it has to be read on
    // the connection that made the calls. The second LIKE keeps this query, whose text also holds
    // the searched word, out of its own result.
    auto rows = (co_await connection->query("SELECT generic_plans || ' ' || custom_plans FROM pg_prepared_statements "
                                            "WHERE statement LIKE '%lp_inner%' AND statement NOT LIKE '%pg_prepared%'"))
                    .value();
    std::vector<std::string> out;
    for (int r = 0; r < rows.rows(); ++r)
      out.emplace_back(rows.value(r, 0));
    (void)(co_await connection->execute_script("ROLLBACK")).value();
    co_return out;
  });
  // One entry, "8 0", means one statement run eight times on its generic plan. A statement text
  // that varied by call would give several entries, and PostgreSQL's default of custom plans for
  // the first five runs would give a custom count above 0.
  EXPECT_EQ(plans, std::vector<std::string>{fmt::format("{} 0", calls)});
}

// A table's data versions, listed through what the catalog keeps of them, are the page the view gives
// for every order (both ways) and every filter on a value a version holds, or on none.
TEST(TablesStore, ADataVersionsPageIsTheViewsPageForEveryOrderAndFilter) {
  const auto catalog = qx::testing::TestCatalog::installed("tables_pages");
  const qx::testing::RunGraph g(catalog);
  const std::string table = qx::testing::new_id();
  const std::vector<std::string> statuses = {"C", "D", "F", "S"};
  // The differing remainders of n mix the values, so that rows share some and differ in others.
  // Hours repeat every five, for instance: n = 0, 5 and 10 have the same time, and both pages must
  // put such ties in the same order.
  for (int n = 0; n < 12; ++n) {
    const std::string e = g.execution(), t = g.transaction(e), run = g.run(e, t, statuses[n % 4]);
    const std::string at = fmt::format("2026-01-01 0{}:00:00+00", n % 5);
    // Versions 5 and 11 name no run, which gives the list rows with that value missing.
    const std::string version =
        g.version(e, t, n % 6 == 5 ? std::optional<std::string>() : std::optional(run), std::nullopt, table, at);
    if (n % 4 == 3)
      continue; // a version not bound yet
    const std::string attempt = g.attempt(run, n % 3 == 0 ? "F" : "D");
    const std::string physical = g.physical_version(attempt, table, n % 2 == 0 ? "orders" : "totals");
    // Leaves gaps on purpose: has_data is true for n = 1, 4 and 10 and NULL for the rest, and the
    // CASE without ELSE gives no end time for n = 0, 5 and 10.
    catalog.sql(fmt::format("UPDATE physical_table_data_versions SET has_data = {}, schema_hash = 'h{}' WHERE id = "
                            "'{}'; UPDATE physical_function_runs SET started_on = '{}', ended_on = CASE WHEN {} THEN "
                            "'2026-01-02 00:00:00+00'::timestamptz END WHERE id = '{}'",
                            n % 3 == 1 ? "true" : "NULL", n % 2, physical, at, n % 5 != 0, attempt));
    g.version_pointer(version, n % 5 == 4 ? "V" : "B", physical, "2026-01-03 00:00:00+00", "ID");
  }
  constexpr auto view =
      qx::queries::relation<qx::records::TableDataVersionDBWithNames, TableDataVersionWithNamesColumns>();
  const auto compared = run_async([&]() -> asio::awaitable<int> {
    auto connection = co_await catalog.connect();
    Db db(*connection);
    const TriggeredOn at = TriggeredOn::from_millis(1767484800000).value(); // 2026-01-04
    const TableId id = TableId::parse(table).value();
    // The store's page takes the table and the time as arguments; the view needs the same limits
    // as conditions, or the two would not list the same rows.
    const std::array<ListCondition, 2> scope = {
        ListCondition::compare("table_id", ListCondition::Op::Eq, qx::queries::key_sql_value(id)),
        ListCondition::compare("triggered_on", ListCondition::Op::Le, qx::queries::time_value(AtTime(at.value())))};
    (void)(co_await connection->execute_script("BEGIN")).value();
    // Keeps the rows' order, so comparing two lists checks the order as well as the content.
    auto ids = [](const std::vector<qx::records::TableDataVersionDBWithNames>& rows) {
      std::vector<std::string> out;
      for (const auto& r : rows)
        out.emplace_back(r.id.text());
      return out;
    };
    // The values every filter is tried with: a version's own (the third), and none.
    ListParams all;
    // Far above the twelve versions, so no page is cut short and a missing row cannot hide behind
    // the limit.
    all.len = 1000;
    auto everything = co_await qx::queries::table_data_version_page(
        db, ListQueryParams::build(all, table_data_version_list_definition).value(), id, at);
    EXPECT_TRUE(everything) << everything.error().message();
    // With fewer than three rows the empty object stands in, and each filter below then becomes an
    // is:null one.
    const std::string third =
        everything && everything->size() > 2
            ? qx::objects::dxo::to_json_text(qx::records::table_data_version_from_row((*everything)[2]).build().value())
            : std::string("{}");
    const boost::json::object values = boost::json::parse(third).as_object();
    std::vector<ListParams> cases;
    // The cases come from the definition itself, so a field added to it is tried without a change
    // here.
    for (const ListField& field : table_data_version_list_definition.fields) {
      if (field.can(list_capability::order_by))
        for (std::string_view direction : {"", "-"}) {
          cases.emplace_back().order_by = std::string(field.name) + std::string(direction);
          cases.back().len = 1000;
        }
      if (!field.can(list_capability::filter))
        continue;
      const boost::json::value* value = values.if_contains(field.name);
      // A missing, null or empty value ends as an empty text, which selects the is:null filter.
      // Serializing suits numbers and booleans, but would put quotes around a string, so strings
      // are taken raw below.
      std::string text = value == nullptr || value->is_null() ? "" : boost::json::serialize(*value);
      if (value != nullptr && value->is_string())
        text = std::string(value->as_string());
      // For a field f, the string totals gives f:eq:totals, true gives f:eq:true, and no value
      // gives f:is:null.
      cases.emplace_back().filter = {text.empty() ? std::string(field.name) + ":is:null"
                                                  : std::string(field.name) + ":eq:" + text};
      cases.back().len = 1000;
    }
    int n = 0;
    for (const ListParams& params : cases) {
      const std::string label = qx::objects::dxo::to_json_text(params);
      auto query = ListQueryParams::build(params, table_data_version_list_definition);
      EXPECT_TRUE(query) << label << ": " << query.error().message();
      if (!query)
        continue;
      auto kept = co_await qx::queries::table_data_version_page(db, *query, id, at);
      auto viewed = co_await qx::queries::relation_page(db, view, *query, scope);
      EXPECT_TRUE(kept && viewed) << label;
      if (kept && viewed) {
        EXPECT_EQ(ids(*kept), ids(*viewed)) << label;
      }
      ++n;
    }
    (void)(co_await connection->execute_script("ROLLBACK")).value();
    co_return n;
  });
  // Guards against passing on nothing: if the definition offered few fields or the queries did not
  // build, the loop would compare little and still find no difference.
  EXPECT_GT(compared, 40);
}

} // namespace tables_store_test
