// The statements of executions, runs and workers: the attempt a run counts, what a replay locks and
// checks, what a mint and a dispatch read, the status writes and what a worker's request is built
// from; the text array the status writers' statements bind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "named_statement_cases.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/status_writes.hpp"

namespace runs_statements_test {

using namespace qx::queries;
using namespace qx::objects;
using named_statement_cases::named;
using named_statement_cases::NamedCase;

// Pins the text and the bound values of the statements that read, lock and update executions,
// runs, attempts, data versions and workers. The constants below feed cases(), whose entries go
// one by one through the parameterized test to expect_named. The StatusWrites tests after it look
// at a different risk: a statement built for one set of inputs must not carry values into the next
// build, and a list must travel as a single array value. Ids are parsed from a short form but
// bound padded, so "ep20260101-3" is expected as "ep20260101-0000000003".
const ExecutionId execution = ExecutionId::parse("ep20260101-3").value();
const FunctionVersionId version = FunctionVersionId::parse("fv20260101-7").value();
const LogicalFunctionRunId run = LogicalFunctionRunId::parse("fr20260101-5").value();
const PhysicalFunctionRunId attempt = PhysicalFunctionRunId::parse("pfr20260101-9").value();
const PhysicalFunctionRunId other_attempt = PhysicalFunctionRunId::parse("pfr20260101-10").value();
const WorkerId worker = WorkerId::parse("wkr20260101-2").value();
const FunctionId function = FunctionId::parse("0000000000000000000f000010").value();
const TableId table = TableId::parse("0000000000000000000t000010").value();
const AtTime when = AtTime::from_millis(1767225600000LL).value();

class RunsStatements : public ::testing::TestWithParam<NamedCase> {};

TEST_P(RunsStatements, ReadLockOrWriteWhatTheirNamesSay) { named_statement_cases::expect_named(GetParam()); }

std::vector<NamedCase> cases() {
  std::vector<NamedCase> out;
  // The id breaks ties between runs triggered at the same instant; without it LIMIT 1 could return
  // either of them.
  out.push_back(named(
      "newest_logical_run_of_version", newest_logical_run_of_version(execution, version),
      R"(SELECT … FROM "logical_function_runs" WHERE "execution_id" = $1 AND "function_version_id" = $2 ORDER BY "triggered_on" DESC, "id" DESC LIMIT $3::int8)",
      {"ep20260101-0000000003", "fv20260101-0000000007", "1"}));
  out.push_back(named("current_run_pointer", current_run_pointer(run),
                      R"(SELECT … FROM "logical_function_run_pointers_current" WHERE "logical_function_run_id" = $1)",
                      {"fr20260101-0000000005"}));
  // Finds the pointer in force at a moment: pointers set later than $2 are dropped before ranking,
  // and the newest remaining one gets rank 1. With pointers set at 09:00, 10:00 and 11:00, asking
  // for 10:30 gives the 10:00 one. The time bound has to stay inside the ranked query; applied
  // after it, rank 1 would be the 11:00 pointer and nothing would be found.
  out.push_back(named(
      "run_pointer_at", run_pointer_at(run, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "logical_function_run_id" ORDER BY "set_on" DESC, "id" DESC) AS "rn" FROM "logical_function_run_pointers" WHERE "logical_function_run_id" = $1 AND "set_on" <= $2::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $3::int8 ORDER BY "set_on" ASC LIMIT $4::int8)",
      {"fr20260101-0000000005", "2026-01-01 00:00:00.000+00", "1", "1"}));
  out.push_back(named(
      "newest_attempt_with_names", newest_attempt_with_names(attempt),
      R"(SELECT … FROM "physical_function_runs__with_names" WHERE "id" = $1 ORDER BY "triggered_on" DESC LIMIT $2::int8)",
      {"pfr20260101-0000000009", "1"}));
  // The collection name is bound twice, as $1 against the view's own column and as $3 to look up
  // the collection's id, and the two must agree. A function that is active but disabled does not
  // match, since status and the enabled flag are separate conditions.
  out.push_back(named(
      "enabled_current_function",
      enabled_current_function(CollectionIdName(CollectionName::try_from("c1").value()),
                               FunctionIdName(FunctionName::try_from("f1").value())),
      R"(SELECT … FROM "functions_current__with_names" WHERE "collection" = $1 AND "name" = $2 AND "collection_id" = ANY(ARRAY(SELECT "id" FROM "collections_resolved" WHERE "name" = $3)) AND "functions_current__with_names"."status" = $4 AND "functions_current__with_names"."enabled" = $5::boolean)",
      {"c1", "f1", "c1", "A", "true"}));
  out.push_back(named("first_execution", first_execution(execution),
                      R"(SELECT … FROM "executions" WHERE "id" = $1 LIMIT $2::int8)", {"ep20260101-0000000003", "1"}));
  // FOR NO KEY UPDATE makes two replays of one run wait for each other, yet in PostgreSQL it still
  // lets other transactions insert rows whose foreign keys point at the run, which FOR UPDATE
  // would block.
  out.push_back(
      named("logical_run_for_replay", logical_run_for_replay(run),
            R"(SELECT … FROM "logical_function_runs" WHERE "id" = $1 ORDER BY "triggered_on" DESC FOR NO KEY UPDATE)",
            {"fr20260101-0000000005"}));
  // The three statuses are numbered in list order, $3 to $5, which pushes the limit to $6. An
  // attempt in another status is passed over even when it is newer.
  out.push_back(named(
      "newest_attempt_in_flight", newest_attempt_in_flight(execution, function),
      R"(SELECT … FROM "physical_function_runs" WHERE "execution_id" = $1 AND "function_id" = $2 AND "status" IN ($3, $4, $5) ORDER BY "triggered_on" DESC LIMIT $6::int8)",
      {"ep20260101-0000000003", "0000000000000000000f000010", "RR", "DP", "R", "1"}));
  out.push_back(named("newest_function_version", newest_function_version(version),
                      R"(SELECT … FROM "functions" WHERE "id" = $1 ORDER BY "id" DESC LIMIT $2::int8)",
                      {"fv20260101-0000000007", "1"}));
  // Patches are looked up by the id of the version they belong to and ordered by when they were
  // defined, while the version read above orders by id.
  out.push_back(named("newest_function_patch", newest_function_patch(version),
                      R"(SELECT … FROM "function_patches" WHERE "id" = $1 ORDER BY "defined_on" DESC LIMIT $2::int8)",
                      {"fv20260101-0000000007", "1"}));
  // Two versions, so that the IN lists built from this array show one placeholder per item: the
  // statement text grows with the list.
  const FunctionVersionId versions[] = {version, FunctionVersionId::parse("fv20260101-8").value()};
  // A version's own base path wins and the collection's effective one is the fallback. The inner
  // join means a version whose collection is not in "collections_resolved" gives no row at all, so
  // the result may be shorter than the list passed in.
  out.push_back(named(
      "base_paths_of_versions", base_paths_of_versions(versions),
      R"(SELECT "functions"."id" AS "id", COALESCE("functions"."base_path", "collections_resolved"."effective_base_path") AS "base_path" FROM "functions" INNER JOIN "collections_resolved" ON "collections_resolved"."id" = "functions"."collection_id" WHERE "functions"."id" IN ($1, $2))",
      {"fv20260101-0000000007", "fv20260101-0000000008"}));
  // This and the next four give back a select that can still be extended, so the case calls
  // statement() itself. They have no condition and bind nothing; what they fix is the column that
  // newest is judged by, which is the id for some tables and the trigger or definition time for
  // others.
  out.push_back(named("function_versions_newest_first", function_versions_newest_first().statement(),
                      R"(SELECT … FROM "functions" ORDER BY "id" DESC)", {}));
  out.push_back(named("function_patches_newest_first", function_patches_newest_first().statement(),
                      R"(SELECT … FROM "function_patches" ORDER BY "defined_on" DESC)", {}));
  out.push_back(named("tables_newest_first", tables_newest_first().statement(),
                      R"(SELECT … FROM "tables" ORDER BY "id" DESC)", {}));
  out.push_back(named("logical_runs_newest_triggered_first", logical_runs_newest_triggered_first().statement(),
                      R"(SELECT … FROM "logical_function_runs" ORDER BY "triggered_on" DESC)", {}));
  out.push_back(named("run_inputs_newest_first", run_inputs_newest_first().statement(),
                      R"(SELECT … FROM "logical_function_run_inputs" ORDER BY "id" DESC)", {}));
  const PhysicalFunctionRunId attempts[] = {attempt, other_attempt};
  // Reads the newest version an attempt wrote under a table name, beside the one before it. The
  // lateral part walks the same table's logical versions triggered no later than this one, takes
  // for each its newest pointer with status "B", and keeps the latest whose physical version has
  // data. As a LEFT JOIN it still returns the version when there is no such predecessor, with the
  // previous_ columns null. The limits and the join conditions are bound too, which is why nine
  // values appear.
  out.push_back(named(
      "attempt_version_with_previous",
      status_writes::attempt_version_with_previous(attempt, TableName::try_from("t1").value()), R"(SELECT … AS "previous_id", "previous"."project_id" AS "previous_project_id", "previous"."collection_id" AS "previous_collection_id", "previous"."table_id" AS "previous_table_id", "previous"."name" AS "previous_name", "previous"."table_version_id" AS "previous_table_version_id", "previous"."function_version_id" AS "previous_function_version_id", "previous"."function_version_patch_id" AS "previous_function_version_patch_id", "previous"."execution_id" AS "previous_execution_id", "previous"."transaction_id" AS "previous_transaction_id", "previous"."physical_function_run_id" AS "previous_physical_function_run_id", "previous"."function_param_pos" AS "previous_function_param_pos", "previous"."triggered_on" AS "previous_triggered_on", "previous"."base_path" AS "previous_base_path", "previous"."has_data" AS "previous_has_data", "previous"."schema_changed" AS "previous_schema_changed", "previous"."column_count" AS "previous_column_count", "previous"."row_count" AS "previous_row_count", "previous"."data_bytes" AS "previous_data_bytes", "previous"."schema_hash" AS "previous_schema_hash", "previous"."with_data_table_data_version_id" AS "previous_with_data_table_data_version_id" FROM (SELECT … FROM "physical_table_data_versions" WHERE "physical_function_run_id" = $1 AND "name" = $2 ORDER BY "triggered_on" DESC LIMIT $3::int8) AS "version" LEFT JOIN LATERAL (SELECT … FROM "logical_table_data_versions" INNER JOIN LATERAL (SELECT "physical_table_data_version_id" FROM "logical_table_data_version_pointers" WHERE "logical_table_data_version_pointers"."logical_table_data_version_id" = "logical_table_data_versions"."id" AND "status" = $4 ORDER BY "set_on" DESC, "id" DESC LIMIT $5::int8) AS "bound" ON $6::boolean INNER JOIN "physical_table_data_versions" ON "physical_table_data_versions"."id" = "bound"."physical_table_data_version_id" WHERE "logical_table_data_versions"."table_id" = "version"."table_id" AND "logical_table_data_versions"."triggered_on" <= "version"."triggered_on" AND "physical_table_data_versions"."has_data" = $7::boolean ORDER BY "logical_table_data_versions"."triggered_on" DESC, "logical_table_data_versions"."id" DESC LIMIT $8::int8) AS "previous" ON $9::boolean)",
      {"pfr20260101-0000000009", "t1", "1", "B", "1", "true", "true", "1", "true"}));
  // Two fields are set and the rest keep their defaults, to show what an incomplete status writes.
  DataVersionStatus status;
  status.has_data = true;
  status.row_count = RowCount::try_from(4).value();
  // All seven columns are assigned every time: the fields left unset bind null and
  // "schema_changed" binds false. A caller that knows just the row count would therefore overwrite
  // the stored sizes and hash with null.
  out.push_back(named(
      "write_data_version_status",
      write_data_version_status(PhysicalTableDataVersionId::parse("pdv20260101-4").value(), status),
      R"(UPDATE "physical_table_data_versions" SET "has_data" = $1::boolean, "schema_changed" = $2::boolean, "column_count" = $3::int8, "row_count" = $4::int8, "data_bytes" = $5::int8, "schema_hash" = $6, "with_data_table_data_version_id" = $7 WHERE "id" = $8)",
      {"true", "false", std::nullopt, "4", std::nullopt, std::nullopt, std::nullopt, "pdv20260101-0000000004"}));
  out.push_back(named("set_worker_message_status", set_worker_message_status(worker, WorkerMessageStatus::Locked),
                      R"(UPDATE "workers" SET "message_status" = $1 WHERE "id" = $2)",
                      {"L", "wkr20260101-0000000002"}));
  // The attempts arrive as one array value, so the text is the same for any number of them, and
  // DISTINCT makes an id listed twice yield its row once. OFFSET 0 keeps PostgreSQL from
  // flattening the lateral lookup into the surrounding joins. Those are LEFT JOINs, so an attempt
  // is still returned when its patch, bundle, connection or user is absent. A patch's bundle takes
  // precedence over the function's, and the triggering user's id stands in for a name that is not
  // found.
  out.push_back(named(
      "attempts_to_execute", attempts_to_execute(attempts),
      R"(SELECT … AS "name", "collections_resolved"."name" AS "collection", "executions"."name" AS "execution", "executions"."function_version_id" AS "execution_function_version_id", COALESCE("users"."name", "physical_function_runs"."triggered_by_id") AS "triggered_by", "functions"."storage_version" AS "storage_version", "functions"."stage_id" AS "stage_id", "functions"."stage_base_path" AS "stage_base_path", "collections_resolved"."effective_base_path" AS "collection_base_path", "collections_resolved"."connection_id" AS "connection_id", "connections"."kind" AS "connection", "projects_resolved"."name" AS "project", COALESCE("bundles"."base_path", "collections_resolved"."effective_base_path") AS "bundle_base_path", "functions"."decorator" AS "decorator", COALESCE("function_patches"."bundle_id", "functions"."bundle_id") AS "bundle_id", COALESCE("function_patches"."defined_on", "functions"."defined_on") AS "defined_on" FROM (SELECT "by_key".* FROM (SELECT DISTINCT unnest(CAST($1 AS text[])) AS "id") AS "key" CROSS JOIN LATERAL (SELECT * FROM "physical_function_runs" AS "attempt" WHERE "attempt"."id" = "key"."id" OFFSET $2::int8) AS "by_key") AS "physical_function_runs" LEFT JOIN "functions" ON "physical_function_runs"."function_version_id" = "functions"."id" LEFT JOIN "function_patches" ON "physical_function_runs"."function_version_patch_id" = "function_patches"."id" LEFT JOIN "collections_resolved" ON "physical_function_runs"."collection_id" = "collections_resolved"."id" LEFT JOIN "connections" ON "collections_resolved"."connection_id" = "connections"."id" LEFT JOIN "projects_resolved" ON "physical_function_runs"."project_id" = "projects_resolved"."id" LEFT JOIN "bundles" ON "bundles"."id" = CASE WHEN "function_patches"."bundle_id" IS NOT NULL THEN "function_patches"."bundle_id" ELSE "functions"."bundle_id" END LEFT JOIN "executions" ON "physical_function_runs"."execution_id" = "executions"."id" LEFT JOIN "users" ON "physical_function_runs"."triggered_by_id" = "users"."id" ORDER BY "physical_function_runs"."triggered_on" DESC)", {R"({"pfr20260101-0000000009","pfr20260101-0000000010"})", "0"}));
  // The fallback differs from base_paths_of_versions: without a bundle path this takes the
  // function's own stage path, not anything from the collection.
  out.push_back(named(
      "function_versions_with_bundle_path", function_versions_with_bundle_path(versions),
      R"(SELECT …, COALESCE("bundles"."base_path", "functions"."stage_base_path") AS "bundle_base_path" FROM "functions" LEFT JOIN "bundles" ON "bundles"."id" = "functions"."bundle_id" WHERE "functions"."id" IN ($1, $2))",
      {"fv20260101-0000000007", "fv20260101-0000000008"}));
  // There is no limit here, so the caller gets whatever rows carry the id, oldest trigger first,
  // unlike the newest-first reads around it.
  out.push_back(named("attempt_by_id", attempt_by_id(attempt),
                      R"(SELECT … FROM "physical_function_runs" WHERE "id" = $1 ORDER BY "triggered_on" ASC)",
                      {"pfr20260101-0000000009"}));
  out.push_back(named(
      "data_versions_of_attempts", data_versions_of_attempts(attempts),
      R"(SELECT … FROM "physical_table_data_versions__with_names" WHERE "physical_function_run_id" IN ($1, $2) ORDER BY "triggered_on" DESC)",
      {"pfr20260101-0000000009", "pfr20260101-0000000010"}));
  // A list of one still renders as IN ($1), with no special form for a single id.
  const PhysicalTableDataVersionId data_versions[] = {PhysicalTableDataVersionId::parse("pdv20260101-4").value()};
  out.push_back(named(
      "data_versions_of_ids", data_versions_of_ids(data_versions),
      R"(SELECT … FROM "physical_table_data_versions__with_names" WHERE "id" IN ($1) ORDER BY "triggered_on" DESC)",
      {"pdv20260101-0000000004"}));
  // The status condition stands outside the ranking on purpose. If a dependency was defined with
  // status "A" on Monday and with another status on Tuesday, a query for Wednesday ranks Tuesday's
  // row first and then drops it. Filtering inside would rank Monday's row first and bring the
  // dependency back.
  out.push_back(named(
      "active_dependencies_of_function_at", active_dependencies_of_function_at(function, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "dependency_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "dependencies" WHERE "function_id" = $1 AND "defined_on" <= $2::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $3::int8 AND "status" = $4)",
      {"0000000000000000000f000010", "2026-01-01 00:00:00.000+00", "1", "A"}));
  const TableId tables[] = {table, TableId::parse("0000000000000000000a000020").value()};
  // Ranks definitions per table, so each table with one at or before the time gives one row. No
  // status is checked, so the definition in force is returned whatever its status.
  out.push_back(named(
      "tables_in_force_at", tables_in_force_at(tables, when),
      R"(WITH "ranked" AS (SELECT …, ROW_NUMBER() OVER (PARTITION BY "table_id" ORDER BY "defined_on" DESC, "id" DESC) AS "rn" FROM "tables" WHERE "table_id" IN ($1, $2) AND "defined_on" <= $3::timestamptz) SELECT … FROM "ranked" WHERE "rn" = $4::int8 ORDER BY "id" DESC)",
      {"0000000000000000000t000010", "0000000000000000000a000020", "2026-01-01 00:00:00.000+00", "1"}));
  const CollectionId collections[] = {CollectionId::parse("0000000000000000000c000010").value()};
  // The ids select the rows but do not set their order: the result is sorted by id, so a caller
  // has to match names by the returned id and not by position.
  out.push_back(named("collection_names_of", collection_names_of(collections),
                      R"(SELECT "id", "name" FROM "collections_resolved" WHERE "id" IN ($1) ORDER BY "id" ASC)",
                      {"0000000000000000000c000010"}));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Named, RunsStatements, ::testing::ValuesIn(cases()), named_statement_cases::case_name);

// A report's statements keep the parts that are the same for every report: built again for other
// inputs, each has the same text and binds the new inputs where it bound the old.
TEST(StatusWrites, StatementsBuiltAgainBindTheirNewInputs) {
  // One builder under test, wrapped so that the loop below can call different signatures in the
  // same way.
  struct Build {
    const char* name;
    // The index goes straight into two-element arrays, so 0 and 1 are the only valid arguments.
    std::function<SqlStatement(int)> statement; // for the first (0) or the second (1) inputs
  };
  const PhysicalFunctionRunId reported[] = {attempt, other_attempt};
  const std::vector<std::string> producers[] = {{"fr20260101-0000000005"}, {"fr20260101-0000000006"}};
  const std::vector<std::string> executions[] = {{"ep20260101-0000000003"}, {"ep20260101-0000000004"}};
  // The first round has seen nothing and the second one execution. Equal texts for the two show
  // that an empty list is still bound as a value and does not drop its condition.
  const std::vector<std::string> seen[] = {{}, {"ep20260101-0000000007"}};
  const std::string tables[] = {"t1", "t2"};
  // The lambdas hold references to the arrays above, which is fine as long as they are called
  // within this test.
  const Build builds[] = {
      {"report_on_attempt",
       [&](int i) {
         status_writes::AttemptChange change;
         // "R" and "D" differ just in the value, so the assignment must reach the parameters and
         // leave the text alone.
         change.assignments.push_back({"status", qx::queries::Sql::value(SqlValue(std::string(i == 0 ? "R" : "D")))});
         return status_writes::report_on_attempt(reported[i], change);
       }},
      {"attempt_version_with_previous",
       [&](int i) {
         return status_writes::attempt_version_with_previous(reported[i], TableName::try_from(tables[i]).value());
       }},
      {"attempts_with_runs",
       [&](int i) {
         const std::vector<std::string> ids{std::string(reported[i].text())};
         return status_writes::attempts_with_runs(ids);
       }},
      {"commit_round", [&](int i) { return status_writes::commit_round(producers[i], executions[i], seen[i]); }},
  };
  for (const Build& build : builds) {
    SCOPED_TRACE(build.name);
    const SqlStatement first = build.statement(0);
    const SqlStatement second = build.statement(1);
    // Building the first inputs again after the second catches a kept part that the second build
    // altered; comparing the first two results alone would miss it.
    const SqlStatement first_again = build.statement(0);
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(first_again.text, first.text);
    EXPECT_EQ(first_again.param_texts(), first.param_texts());
    const auto a = first.param_texts(), b = second.param_texts();
    // Asserted, not expected: the values are compared by position, so differing lengths would make
    // the next check pass for the wrong reason.
    ASSERT_EQ(a.size(), b.size());
    // Without this, a builder that kept returning its first values would satisfy the checks above.
    EXPECT_NE(a, b);
  }
  // The commit round binds the three lists it was given, in the order of its text, and none of another round's.
  const auto params = status_writes::commit_round(producers[1], executions[1], seen[1]).param_texts();
  // Gives the position of the first parameter equal to the list, or params.size() when it is not
  // bound. Calling it with a list therefore tests both presence and order.
  auto at = [&](const char* list) {
    return std::find(params.begin(), params.end(), std::optional<std::string>(list)) - params.begin();
  };
  EXPECT_LT(at(R"({"fr20260101-0000000006"})"), at(R"({"ep20260101-0000000004"})"));
  EXPECT_LT(at(R"({"ep20260101-0000000004"})"), at(R"({"ep20260101-0000000007"})"));
  // The last list must be present, and the two comparisons above make the earlier ones present as
  // well: a missing list would sit at size() and could not come before anything.
  EXPECT_LT(at(R"({"ep20260101-0000000007"})"), static_cast<std::ptrdiff_t>(params.size()));
  // The producers of the other round must be absent, which shows as the position past the end.
  EXPECT_EQ(at(R"({"fr20260101-0000000005"})"), static_cast<std::ptrdiff_t>(params.size()));
}

// A list of any length is one value; quotes and backslashes inside an item are escaped.
TEST(StatusWrites, TextArrayIsOneEscapedValue) {
  const std::vector<std::string> items = {"a\"b", "c\\d", ""};
  // The item a"b becomes "a\"b" and c\d becomes "c\\d". The empty item is written as a quoted "",
  // because PostgreSQL rejects an array literal with nothing between its commas.
  EXPECT_EQ(status_writes::text_array(items), SqlValue(std::string(R"({"a\"b","c\\d",""})")));
  // No items give "{}", which is an empty array and differs from {""}, an array holding one empty
  // string.
  EXPECT_EQ(status_writes::text_array({}), SqlValue(std::string("{}")));
}

} // namespace runs_statements_test
