// The statements of functions: the versions a reference names, now or at a time, what a function
// read shows, the topology read as of a time, and the bundle made ready.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "named_statement_cases.hpp"
#include "qx/queries/functions_statements.hpp"

namespace functions_statements_test {

using namespace qx::queries;
using namespace qx::objects;
using named_statement_cases::named;
using named_statement_cases::NamedCase;

// Pins the SQL text and the bound parameters that the function statement builders produce. One
// list builds statements from the shared ids, name and instant below, pairs each with its expected
// text and values, and feeds one parameterized test. Most reads as of a time share a shape: an
// inner query collects the ids that matched at some point up to the instant, a ranking orders the
// versions of those ids newest first, and the outer query keeps rank 1 and tests the key again.
// Expected values follow placeholder order, so moving a condition in a builder shifts both the
// text and the list. Where a text shows …, the column list is left out.
const CollectionId collection = CollectionId::parse("0000000000000000000c000010").value();
const FunctionId function = FunctionId::parse("0000000000000000000f000010").value();
const FunctionName f1 = FunctionName::try_from("f1").value();
// 1767225600000 milliseconds is midnight UTC at the start of 2026, which the expected lists spell
// "2026-01-01 00:00:00.000+00". The ranked reads bind it twice: once to find candidate ids and
// once to cut off the versions that get ranked.
const AtTime when = AtTime::from_millis(1767225600000LL).value();

// Adds no state of its own; it exists to give the parameterized suite its name and its parameter
// type.
class FunctionsStatements : public ::testing::TestWithParam<NamedCase> {};

// The single body serves the whole list, so covering another statement takes a new entry in
// cases() and no new test.
TEST_P(FunctionsStatements, ReadOrWriteWhatTheirNamesSay) { named_statement_cases::expect_named(GetParam()); }

// Runs while GoogleTest registers the parameterized tests, before any test body, so a .value()
// that fails in here is not confined to one case. Every entry holds a label, the built statement,
// the full expected text and the parameters as text, in the order $1, $2 and so on.
std::vector<NamedCase> cases() {
  std::vector<NamedCase> out;
  const CollectionIdName by_name(CollectionName::try_from("c1").value());
  // A collection given by name is tested twice, against the row's own collection name ($1) and
  // through the ids that collections_resolved gives for that name ($3). That is why "c1" stands on
  // both sides of "f1" in the list. If the name resolves to no id, the array is empty and no row
  // matches.
  out.push_back(named(
      "live_current_function", live_current_function(by_name, FunctionIdName(f1)),
      R"(SELECT … FROM "functions_current__with_names" WHERE "collection" = $1 AND "name" = $2 AND "collection_id" = ANY(ARRAY(SELECT "id" FROM "collections_resolved" WHERE "name" = $3)) AND ("status" = $4 OR "status" = $5))",
      {"c1", "f1", "c1", "A", "F"}));
  // The collection is already an id here, so it is compared directly and the name lookup drops
  // out. The row limit is a bound parameter too, which puts "1" last in the list.
  out.push_back(named(
      "first_live_current_function_named", first_live_current_function_named(collection, f1),
      R"(SELECT … FROM "functions_current__with_names" WHERE "collection_id" = $1 AND "name" = $2 AND ("status" = $3 OR "status" = $4) LIMIT $5::int8)",
      {"0000000000000000000c000010", "f1", "A", "F", "1"}));
  // Status is tested after the ranking, not inside it. Take a function with an older version in
  // status A and a newer one in status D, both before the instant: the D row gets rank 1, fails
  // the A or F test, and the read returns nothing. With the status test inside the ranked query,
  // the A row would rank first and the deleted function would seem alive.
  out.push_back(named(
      "live_function_at_by_id", live_function_at(collection, FunctionIdName(function), when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "function_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "functions__with_names" WHERE "function_id" = ANY (ARRAY(SELECT "function_id" FROM "functions__with_names" WHERE "collection_id" = $1 AND "function_id" = $2 AND "defined_on" <= $3::timestamptz)) AND "defined_on" <= $4::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $5::int8 AND "collection_id" = $6 AND "function_id" = $7 AND ("status" = $8 OR "status" = $9) ORDER BY "id" DESC LIMIT $10::int8)",
      {"0000000000000000000c000010", "0000000000000000000f000010", "2026-01-01 00:00:00.000+00",
       "2026-01-01 00:00:00.000+00", "1", "0000000000000000000c000010", "0000000000000000000f000010", "A", "F", "1"}));
  // The name test appears inside and outside for a reason. Suppose a function was f1 and its next
  // version, still before the instant, is called f2: the inner query finds its id through the old
  // version, the ranking picks the f2 row, and the outer "name" = $7 drops it. Without the outer
  // test a search for f1 would return a function that had already changed its name.
  out.push_back(named(
      "live_function_at_by_name", live_function_at(collection, FunctionIdName(f1), when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "function_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "functions__with_names" WHERE "function_id" = ANY (ARRAY(SELECT "function_id" FROM "functions__with_names" WHERE "collection_id" = $1 AND "name" = $2 AND "defined_on" <= $3::timestamptz)) AND "defined_on" <= $4::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $5::int8 AND "collection_id" = $6 AND "name" = $7 AND ("status" = $8 OR "status" = $9) ORDER BY "id" DESC LIMIT $10::int8)",
      {"0000000000000000000c000010", "f1", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000c000010", "f1", "A", "F", "1"}));
  // The collection goes in as a reference that may hold an id or a name. Holding an id, it must
  // test "collection_id" alone, so the expected text and values equal those of the live read by
  // name above.
  out.push_back(named(
      "function_not_deleted_at", function_not_deleted_at(CollectionIdName(collection), FunctionIdName(f1), when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "function_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "functions__with_names" WHERE "function_id" = ANY (ARRAY(SELECT "function_id" FROM "functions__with_names" WHERE "collection_id" = $1 AND "name" = $2 AND "defined_on" <= $3::timestamptz)) AND "defined_on" <= $4::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $5::int8 AND "collection_id" = $6 AND "name" = $7 AND ("status" = $8 OR "status" = $9) ORDER BY "id" DESC LIMIT $10::int8)",
      {"0000000000000000000c000010", "f1", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000c000010", "f1", "A", "F", "1"}));
  // Carries no status test, so the newest version comes back even when it marks a deletion. With
  // the two status values gone, the limit moves from $10 to $8.
  out.push_back(named(
      "function_named_at", function_named_at(collection, f1, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "function_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "functions__with_names" WHERE "function_id" = ANY (ARRAY(SELECT "function_id" FROM "functions__with_names" WHERE "collection_id" = $1 AND "name" = $2 AND "defined_on" <= $3::timestamptz)) AND "defined_on" <= $4::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $5::int8 AND "collection_id" = $6 AND "name" = $7 ORDER BY "id" DESC LIMIT $8::int8)",
      {"0000000000000000000c000010", "f1", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000c000010", "f1", "1"}));
  // A row-builder form would list the columns: the read keeps its star and its status literal.
  out.push_back(named("undeleted_function_version_with_names",
                      undeleted_function_version_with_names(FunctionVersionId::parse("fv20260101-7").value()),
                      R"(SELECT * FROM "function_versions__with_names" WHERE "id" = $1 AND NOT ("status" = 'D'))",
                      {"fv20260101-0000000007"}));
  // Versions are ranked per table, while the function is the search key. A table whose newest
  // version belongs to another function is therefore found by the inner query and dropped by the
  // outer one. System tables are excluded by a bound false, and rows come in descending parameter
  // position instead of by id.
  out.push_back(named(
      "user_tables_of_function_at", user_tables_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "table_id" = ANY (ARRAY(SELECT "table_id" FROM "tables__with_names" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_id" = $5 AND ("status" = $6 OR "status" = $7) AND "system" = $8::boolean ORDER BY "function_param_pos" DESC)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000f000010", "A", "F", "false"}));
  // Accepts status A alone, where the table read above also lets F through, so a trigger whose
  // newest version is in status F is left out.
  out.push_back(named(
      "active_triggers_of_function_at", active_triggers_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "trigger_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "triggers__with_names" WHERE "trigger_id" = ANY (ARRAY(SELECT "trigger_id" FROM "triggers__with_names" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_id" = $5 AND "status" = $6 ORDER BY "id" DESC)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000f000010", "A"}));
  // Both outer filters apply to the newest version: it must be in status A and not be a system
  // dependency. Rows are ordered by descending "dep_pos".
  out.push_back(named(
      "declared_dependencies_of_function_at", declared_dependencies_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "dependency_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "dependencies__with_names" WHERE "dependency_id" = ANY (ARRAY(SELECT "dependency_id" FROM "dependencies__with_names" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_id" = $5 AND "status" = $6 AND "system" = $7::boolean ORDER BY "dep_pos" DESC)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000f000010", "A", "false"}));
  // A version id names one fixed version, so neither an instant nor a ranking is needed. The id is
  // read from the short form "fv20260101-7" and bound with its number padded to ten digits,
  // "fv20260101-0000000007"; a comparison against the short text would not be equal.
  out.push_back(named(
      "enabled_trigger_workers_of_version",
      enabled_trigger_workers_of_version(FunctionVersionId::parse("fv20260101-7").value()),
      R"(SELECT … FROM "workers__with_names" WHERE "function_version_id" = $1 AND "worker_enabled" = $2::boolean AND "worker_type" IN ($3, $4) ORDER BY "id" DESC)",
      {"fv20260101-0000000007", "true", "CT", "ST"}));
  // Reads the plain "tables" relation and tests neither status nor system flag, so deleted and
  // system tables are part of the result, unlike in the user tables read.
  out.push_back(named(
      "tables_of_function_at", tables_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables" WHERE "table_id" = ANY (ARRAY(SELECT "table_id" FROM "tables" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_id" = $5 ORDER BY "id" DESC)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000f000010"}));
  // The unfiltered counterpart of the declared dependencies read: same ranking per dependency, but
  // any status, system rows included, and ordered by id.
  out.push_back(named(
      "dependencies_of_function_at", dependencies_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "dependency_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "dependencies" WHERE "dependency_id" = ANY (ARRAY(SELECT "dependency_id" FROM "dependencies" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_id" = $5 ORDER BY "id" DESC)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000f000010"}));
  // Drops the status test of the active triggers read but stays on the relation with names, where
  // the two unfiltered reads before it use plain relations.
  out.push_back(named(
      "triggers_of_function_at", triggers_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "trigger_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "triggers__with_names" WHERE "trigger_id" = ANY (ARRAY(SELECT "trigger_id" FROM "triggers__with_names" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "function_id" = $5 ORDER BY "id" DESC)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000f000010"}));
  // Two names make two placeholders, and the IN list is written both inside and outside the
  // ranking. The total is 5 + 2 × 2 = 9 parameters, so each further name adds two and shifts the
  // numbers after it.
  const SqlValue names[] = {SqlValue(std::string("t1")), SqlValue(std::string("t2"))};
  out.push_back(named(
      "tables_of_collection_named_at", tables_of_collection_named_at(collection, names, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "table_id" = ANY (ARRAY(SELECT "table_id" FROM "tables__with_names" WHERE "collection_id" = $1 AND "name" IN ($2, $3) AND "defined_on" <= $4::timestamptz)) AND "defined_on" <= $5::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $6::int8 AND "collection_id" = $7 AND "name" IN ($8, $9) ORDER BY "function_param_pos" DESC)",
      {"0000000000000000000c000010", "t1", "t2", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000c000010", "t1", "t2"}));
  // Each pair must stay together: two separate IN lists would also accept c1 with t2. AND binds
  // tighter than OR, so the pairs need no parentheses of their own, but the group does, or the
  // time test would attach to the last pair alone.
  const std::pair<std::string, std::string> pairs[] = {{"c1", "t1"}, {"c2", "t2"}};
  out.push_back(named(
      "tables_of_pairs_at", tables_of_pairs_at(pairs, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables__with_names" WHERE "table_id" = ANY (ARRAY(SELECT "table_id" FROM "tables__with_names" WHERE ("collection" = $1 AND "name" = $2 OR "collection" = $3 AND "name" = $4) AND "defined_on" <= $5::timestamptz)) AND "defined_on" <= $6::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $7::int8 AND ("collection" = $8 AND "name" = $9 OR "collection" = $10 AND "name" = $11) ORDER BY "function_param_pos" DESC)",
      {"c1", "t1", "c2", "t2", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1", "c1", "t1", "c2",
       "t2"}));
  // A list of one still renders as IN ($1). The key is the table that "trigger_by_table_id" points
  // at, so a trigger whose newest version points at another table falls out in the outer test.
  const SqlValue tables[] = {SqlValue(std::string("0000000000000000000t000010"))};
  out.push_back(named(
      "triggers_on_tables_at", triggers_on_tables_at(tables, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "trigger_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "triggers" WHERE "trigger_id" = ANY (ARRAY(SELECT "trigger_id" FROM "triggers" WHERE "trigger_by_table_id" IN ($1) AND "defined_on" <= $2::timestamptz)) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 AND "trigger_by_table_id" IN ($5) ORDER BY "id" DESC)",
      {"0000000000000000000t000010", "2026-01-01 00:00:00.000+00", "2026-01-01 00:00:00.000+00", "1",
       "0000000000000000000t000010"}));
  // Selects by exact version, so the rows are those stored under that version, whatever their
  // status and with no ranking.
  out.push_back(named("tables_of_version", tables_of_version(FunctionVersionId::parse("fv20260101-7").value()),
                      R"(SELECT … FROM "tables" WHERE "function_version_id" = $1 ORDER BY "id" DESC)",
                      {"fv20260101-0000000007"}));
  out.push_back(named("workers_of_version", workers_of_version(FunctionVersionId::parse("fv20260101-7").value()),
                      R"(SELECT … FROM "workers" WHERE "function_version_id" = $1 ORDER BY "id" DESC)",
                      {"fv20260101-0000000007"}));
  // The SET value is numbered before the WHERE values, which puts "R" first. Testing the
  // collection beside the id means a bundle id paired with the wrong collection updates no row.
  out.push_back(named("mark_bundle_ready",
                      mark_bundle_ready(BundleId::parse("0000000000000000000b000010").value(), collection),
                      R"(UPDATE "bundles" SET "status" = $1 WHERE "id" = $2 AND "collection_id" = $3)",
                      {"R", "0000000000000000000b000010", "0000000000000000000c000010"}));
  return out;
}

// ValuesIn copies the vector, so passing the temporary from cases() is fine. GoogleTest needs the
// names that case_name yields to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Named, FunctionsStatements, ::testing::ValuesIn(cases()), named_statement_cases::case_name);

} // namespace functions_statements_test
