// The statements of tables: the table a reference names, now or at a time, the tables a listing
// reads at a time, where a table's data lies, and what a table's delete reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_statement_cases.hpp"
#include "qx/queries/tables_statements.hpp"

namespace tables_statements_test {

using namespace qx::queries;
using namespace qx::objects;
using named_statement_cases::named;
using named_statement_cases::NamedCase;

// Both ids end in the same digits and differ in the letter before them, c or t, so a collection id
// bound where a table id belongs shows up in the expected parameters.
const CollectionId collection = CollectionId::parse("0000000000000000000c000010").value();
const TableId table = TableId::parse("0000000000000000000t000010").value();
// The milliseconds are midnight UTC on 1 January 2026, which the statements bind as "2026-01-01
// 00:00:00.000+00".
const AtTime when = AtTime::from_millis(1767225600000LL).value();

class TablesStatements : public ::testing::TestWithParam<NamedCase> {};

TEST_P(TablesStatements, ReadWhatTheirNamesSay) { named_statement_cases::expect_named(GetParam()); }

// A case holds a name, the built statement, its expected text and the expected parameters in
// placeholder order, the first entry being $1. A value used in two places is bound twice, so
// adding or moving a condition renumbers every placeholder after it and the list must follow. The
// expected texts write "…" where a column list would stand.
std::vector<NamedCase> cases() {
  std::vector<NamedCase> out;
  const CollectionIdName c1(CollectionName::try_from("c1").value());
  const TableIdName t1(TableName::try_from("t1").value());
  // The view of current tables needs no ranking by time. The collection name is bound twice: $1 is
  // compared with the name on the row, and $3 finds the ids that the name resolves to now, one of
  // which the row must also carry.
  out.push_back(named(
      "live_current_table", live_current_table(c1, t1),
      R"(SELECT … FROM "tables_current__with_names" WHERE "collection" = $1 AND "name" = $2 AND "collection_id" = ANY(ARRAY(SELECT "id" FROM "collections_resolved" WHERE "name" = $3)) AND ("status" = $4 OR "status" = $5))",
      {"c1", "t1", "c1", "A", "F"}));
  // The inner select finds tables that matched in some version up to the time, then all their
  // versions up to it are ranked, and the conditions are applied again to the row with rn 1.
  // Ranking just the matching rows would answer wrongly: a table that has since moved to another
  // collection, or whose newest status is neither A nor F, would come back through an older
  // version. That is why the ids appear as $1 and $2 and again as $6 and $7.
  out.push_back(named(
      "live_table_at", live_table_at(CollectionIdName(collection), TableIdName(table), when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "table_id" = ANY (ARRAY(SELECT "table_id" FROM "tables__with_names" WHERE "collection_id" = $1 AND "table_id" = $2 AND "defined_on" <= $3::timestamptz)) AND "defined_on" <= $4::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $5::int8 AND "collection_id" = $6 AND "table_id" = $7 AND ("status" = $8 OR "status" = $9) ORDER BY "function_param_pos" DESC LIMIT $10::int8)",
      {"0000000000000000000c000010", "0000000000000000000t000010", "2026-01-01 00:00:00.000+00",
       "2026-01-01 00:00:00.000+00", "1", "0000000000000000000c000010", "0000000000000000000t000010", "A", "F", "1"}));
  // The version id is given as "fv20260101-7" but bound with its counter padded to ten digits. A
  // table whose newest version at the time belongs to another function version is dropped by $5,
  // although the inner select found it. No LIMIT follows, since one function version can have
  // several system tables.
  out.push_back(named(
      "system_tables_of_version_at",
      system_tables_of_version_at(FunctionVersionId::parse("fv20260101-7").value(), when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "table_id" = ANY (ARRAY(SELECT "table_id" FROM "tables__with_names" WHERE "function_version_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_version_id" = $5 AND ("status" = $6 OR "status" = $7) AND "system" = $8::boolean ORDER BY "function_param_pos" DESC)",
      {"fv20260101-0000000007", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "fv20260101-0000000007", "A", "F", "true"}));
  // With no table or function to narrow by, every table is ranked in a derived table. It takes the
  // name of the view it reads, so conditions qualified with that name still resolve outside it.
  // Here the rank is compared with a literal 1, so it takes no placeholder and the statuses start
  // at $2.
  out.push_back(named(
      "listable_tables_at", listable_tables_at(when, std::nullopt).statement(),
      R"(SELECT … FROM (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "defined_on" <= $1::timestamptz) AS "tables__with_names" WHERE "rn" = 1 AND ("status" = $2 OR "status" = $3) AND "system" = $4::boolean)",
      {"2026-01-01 00:00:00.000+00", "A", "F", "false"}));
  // The collection condition stands outside the ranking, so the newest version decides which
  // collection a table is in. It takes $2 and moves the statuses to $3 and $4 and the system flag
  // to $5.
  out.push_back(named(
      "listable_tables_of_collection_at", listable_tables_at(when, collection).statement(),
      R"(SELECT … FROM (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "defined_on" <= $1::timestamptz) AS "tables__with_names" WHERE "rn" = 1 AND "tables__with_names"."collection_id" = $2 AND ("status" = $3 OR "status" = $4) AND "system" = $5::boolean)",
      {"2026-01-01 00:00:00.000+00", "0000000000000000000c000010", "A", "F", "false"}));
  // Read to the end of the time's millisecond, the precision times are answered with.
  const TriggeredOn triggered(when.value());
  // The bound is exclusive and one millisecond after the time, so a version triggered at
  // 00:00:00.000999 still counts. The last argument, false, adds the producer's run and asks for
  // its status C; the LEFT JOIN and the IS NULL test keep versions that no run produced. The flag
  // has_data is tested after the newest pointer of status B is chosen, so a version whose chosen
  // data is empty is passed over for an older version, not for an older pointer.
  out.push_back(named(
      "newest_committed_table_data_version_at", newest_table_data_version_at(triggered, table, false),
      R"(SELECT … FROM "logical_table_data_versions" LEFT JOIN "logical_function_runs" AS "producer_lfr" ON "logical_table_data_versions"."producer_logical_function_run_id" = "producer_lfr"."id" INNER JOIN LATERAL (SELECT * FROM "physical_table_data_versions__with_names" WHERE "physical_table_data_versions__with_names"."id" = (SELECT "lp_inner"."physical_table_data_version_id" FROM "logical_table_data_version_pointers" AS "lp_inner" WHERE "lp_inner"."logical_table_data_version_id" = "logical_table_data_versions"."id" AND "lp_inner"."status" = $1 ORDER BY "lp_inner"."set_on" DESC, "lp_inner"."id" DESC LIMIT $2::int8) AND "physical_table_data_versions__with_names"."has_data" = $3::boolean OFFSET $4::int8) AS "physical_table_data_versions__with_names" ON $5::boolean WHERE "logical_table_data_versions"."table_id" = $6 AND "logical_table_data_versions"."triggered_on" < $7::timestamptz AND ("producer_lfr"."id" IS NULL OR "producer_lfr"."status" IN ($8)) ORDER BY "logical_table_data_versions"."triggered_on" DESC, "logical_table_data_versions"."id" DESC LIMIT $9::int8)",
      {"B", "1", "true", "0", "true", "0000000000000000000t000010", "2026-01-01 00:00:00.001+00", "C", "1"}));
  // With true the producer join, its condition and the parameter C all disappear, so a version
  // counts whatever the state of its run, and the limit moves from $9 to $8.
  out.push_back(named(
      "newest_table_data_version_at", newest_table_data_version_at(triggered, table, true),
      R"(SELECT … FROM "logical_table_data_versions" INNER JOIN LATERAL (SELECT * FROM "physical_table_data_versions__with_names" WHERE "physical_table_data_versions__with_names"."id" = (SELECT "lp_inner"."physical_table_data_version_id" FROM "logical_table_data_version_pointers" AS "lp_inner" WHERE "lp_inner"."logical_table_data_version_id" = "logical_table_data_versions"."id" AND "lp_inner"."status" = $1 ORDER BY "lp_inner"."set_on" DESC, "lp_inner"."id" DESC LIMIT $2::int8) AND "physical_table_data_versions__with_names"."has_data" = $3::boolean OFFSET $4::int8) AS "physical_table_data_versions__with_names" ON $5::boolean WHERE "logical_table_data_versions"."table_id" = $6 AND "logical_table_data_versions"."triggered_on" < $7::timestamptz ORDER BY "logical_table_data_versions"."triggered_on" DESC, "logical_table_data_versions"."id" DESC LIMIT $8::int8)",
      {"B", "1", "true", "0", "true", "0000000000000000000t000010", "2026-01-01 00:00:00.001+00", "1"}));
  // Versions are ranked per dependency, not per table. A dependency that once read this table but
  // whose newest version names another is found by the inner select and then dropped by $5. Status
  // A alone passes here, unlike the table statements, which also take F.
  out.push_back(named(
      "active_dependencies_on_table_at", active_dependencies_on_table_at(table, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "dependency_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "dependencies" WHERE "dependency_id" = ANY (ARRAY(SELECT "dependency_id" FROM "dependencies" WHERE "table_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "table_id" = $5 AND "ranked"."status" = $6)",
      {"0000000000000000000t000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000t000010", "A"}));
  // No status is tested, so a trigger comes back whatever the status of its newest version, and a
  // caller that wants some statuses must look at the rows.
  out.push_back(named(
      "triggers_fired_by_table_at", triggers_fired_by_table_at(table, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "trigger_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "triggers" WHERE "trigger_id" = ANY (ARRAY(SELECT "trigger_id" FROM "triggers" WHERE "trigger_by_table_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "trigger_by_table_id" = $5)",
      {"0000000000000000000t000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000t000010"}));
  // The status is tested after the ranking: a function whose newest version at the time is not A
  // is left out, where a test inside would bring back an older A version.
  out.push_back(named(
      "active_functions_at", active_functions_at_select(when).statement(),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "function_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "functions" WHERE "defined_on" <= $1::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $2::int8 AND "ranked"."status" = $3)",
      {"2026-01-01 00:00:00.000+00", "1", "A"}));
  return out;
}

// GoogleTest requires the names that case_name gives to be unique within the suite and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Named, TablesStatements, ::testing::ValuesIn(cases()), named_statement_cases::case_name);

} // namespace tables_statements_test
