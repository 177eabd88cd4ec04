// The statements of projects and collections: which rows each reads, locks or writes, what it binds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_statement_cases.hpp"
#include "qx/queries/projects_statements.hpp"

namespace projects_statements_test {

using namespace qx::queries;
using namespace qx::objects;
using named_statement_cases::named;
using named_statement_cases::NamedCase;

// Pins the SQL text and the bound values of the builders for projects, for collections and for the
// workers, tables, functions, dependencies and triggers read beside them. The ids and the time
// below are shared by the cases, so one literal in an expected parameter list traces back to one
// constant here. cases() calls the builders and pairs each result with a name, a text and its
// parameters in placeholder order; the parameterized test then hands one such case at a time to
// expect_named. An ellipsis in an expected text takes the place of the selected columns.
const ProjectId project = ProjectId::parse("0000000000000000000p000010").value();
const CollectionId collection = CollectionId::parse("0000000000000000000c000010").value();
const UserId admin = UserId::parse("00000000000000000000000004").value();
// Milliseconds since the epoch: 1767225600000 is midnight UTC on 1 January 2026, which the write
// cases expect as "2026-01-01 00:00:00.000+00".
const AtTime when = AtTime::from_millis(1767225600000LL).value();

class ProjectsStatements : public ::testing::TestWithParam<NamedCase> {};

TEST_P(ProjectsStatements, ReadLockOrWriteWhatTheirNamesSay) { named_statement_cases::expect_named(GetParam()); }

std::vector<NamedCase> cases() {
  std::vector<NamedCase> out;
  const ProjectName p1 = ProjectName::try_from("p1").value();
  const Description described = Description::try_from("d").value();
  out.push_back(named("every_active_project", every_active_project(),
                      R"(SELECT … FROM "projects_active" ORDER BY "id" DESC)", {}));
  // The row limit is a bound value too, so it takes the placeholder after the name: "p1" is $1 and
  // "1" is $2.
  out.push_back(named("first_active_project_named", first_active_project_named(p1),
                      R"(SELECT … FROM "projects_active" WHERE "name" = $1 LIMIT $2::int8)", {"p1", "1"}));
  out.push_back(named("active_project_for_share", active_project_for_share(project),
                      R"(SELECT … FROM "projects_active" WHERE "id" = $1 FOR SHARE)", {"0000000000000000000p000010"}));
  // Reads the base table by id where the share lock above goes through "projects_active", so this
  // text puts no active condition on the row. In PostgreSQL, FOR UPDATE on a row waits for holders
  // of FOR SHARE on it, and they wait for it.
  out.push_back(named("lock_project_for_delete", lock_project_for_delete(project),
                      R"(SELECT "id" FROM "projects" WHERE "id" = $1 FOR UPDATE)", {"0000000000000000000p000010"}));
  out.push_back(named("first_active_collection_of_project", first_active_collection_of_project(project),
                      R"(SELECT … FROM "collections_active" WHERE "project_id" = $1 LIMIT $2::int8)",
                      {"0000000000000000000p000010", "1"}));
  // One time and one user fill both the created and the modified columns, so each is bound twice.
  // "name_when_deleted" is listed and bound as null rather than left out.
  out.push_back(named(
      "insert_project", insert_project(project, p1, described, BasePath::try_from("/b").value(), when, admin),
      R"(INSERT INTO "projects" ("id", "name", "description", "base_path", "created_on", "created_by_id", "modified_on", "modified_by_id", "name_when_deleted") VALUES ($1, $2, $3, $4, $5::timestamptz, $6, $7::timestamptz, $8, $9))",
      {"0000000000000000000p000010", "p1", "d", "/b", "2026-01-01 00:00:00.000+00", "00000000000000000000000004",
       "2026-01-01 00:00:00.000+00", "00000000000000000000000004", std::nullopt}));
  // "base_path" is not among the assignments, so this update leaves the stored one as it was; the
  // collection update below does assign it.
  out.push_back(named(
      "update_project", update_project(project, p1, described, when, admin),
      R"(UPDATE "projects" SET "name" = $1, "description" = $2, "modified_on" = $3::timestamptz, "modified_by_id" = $4 WHERE "id" = $5)",
      {"p1", "d", "2026-01-01 00:00:00.000+00", "00000000000000000000000004", "0000000000000000000p000010"}));
  // The replacement name goes into "name" and the old one into "name_when_deleted": $1 is
  // "deleted_x" and $4 is "p1". Both are text, so swapping the arguments would still give a valid
  // statement.
  out.push_back(named(
      "retire_project", retire_project(project, "deleted_x", when, admin, p1),
      R"(UPDATE "projects" SET "name" = $1, "modified_on" = $2::timestamptz, "modified_by_id" = $3, "name_when_deleted" = $4 WHERE "id" = $5)",
      {"deleted_x", "2026-01-01 00:00:00.000+00", "00000000000000000000000004", "p1", "0000000000000000000p000010"}));
  const CollectionName c1 = CollectionName::try_from("c1").value();
  out.push_back(named("first_active_collection_named", first_active_collection_named(c1),
                      R"(SELECT … FROM "collections_active" WHERE "name" = $1 LIMIT $2::int8)", {"c1", "1"}));
  // A missing base path is written, not skipped: $5 is null, so the update clears whatever path
  // the collection had.
  out.push_back(named(
      "update_collection_without_base_path", update_collection(collection, c1, described, std::nullopt, when, admin),
      R"(UPDATE "collections" SET "name" = $1, "description" = $2, "modified_on" = $3::timestamptz, "modified_by_id" = $4, "base_path" = $5 WHERE "id" = $6)",
      {"c1", "d", "2026-01-01 00:00:00.000+00", "00000000000000000000000004", std::nullopt,
       "0000000000000000000c000010"}));
  out.push_back(named(
      "retire_collection",
      retire_collection(collection, CollectionName::try_from("deleted_y").value(), when, admin, c1),
      R"(UPDATE "collections" SET "name" = $1, "modified_on" = $2::timestamptz, "modified_by_id" = $3, "name_when_deleted" = $4 WHERE "id" = $5)",
      {"deleted_y", "2026-01-01 00:00:00.000+00", "00000000000000000000000004", "c1", "0000000000000000000c000010"}));
  // The assigned status is numbered first because SET precedes WHERE in the text. The parentheses
  // around the OR matter: AND binds tighter, so without them workers of type "ST" would match in
  // any collection.
  out.push_back(named(
      "stop_trigger_workers_of_collection", stop_trigger_workers_of_collection(collection),
      R"(UPDATE "workers" SET "status" = $1 WHERE "collection_id" = $2 AND ("worker_type" = $3 OR "worker_type" = $4))",
      {"SPS", "0000000000000000000c000010", "CT", "ST"}));
  // Live takes two statuses, "A" and "F", where the active reads further down take "A" alone.
  out.push_back(
      named("live_tables_of_collection", live_tables_of_collection(collection),
            R"(SELECT … FROM "tables_current" WHERE "collection_id" = $1 AND ("status" = $2 OR "status" = $3))",
            {"0000000000000000000c000010", "A", "F"}));
  out.push_back(
      named("live_functions_of_collection", live_functions_of_collection(collection),
            R"(SELECT … FROM "functions_current" WHERE "collection_id" = $1 AND ("status" = $2 OR "status" = $3))",
            {"0000000000000000000c000010", "A", "F"}));
  out.push_back(named("active_current_dependencies", active_current_dependencies_select().statement(),
                      R"(SELECT … FROM "dependencies_current" WHERE "status" = $1)", {"A"}));
  out.push_back(named("active_current_functions", active_current_functions_select().statement(),
                      R"(SELECT … FROM "functions_current" WHERE "status" = $1)", {"A"}));
  // The status column carries its table's name, so the condition stays unambiguous if the select
  // is joined to another table with a "status" column.
  out.push_back(named(
      "live_current_triggers", live_current_triggers_select().statement(),
      R"(SELECT … FROM "triggers_current" WHERE ("triggers_current"."status" = $1 OR "triggers_current"."status" = $2))",
      {"A", "F"}));
  out.push_back(named("active_current_triggers", active_current_triggers_select().statement(),
                      R"(SELECT … FROM "triggers_current" WHERE "triggers_current"."status" = $1)", {"A"}));
  return out;
}

// GoogleTest needs parameter names that are unique within the suite and made of letters, digits
// and underscores, so a new case needs a name of its own in that form.
INSTANTIATE_TEST_SUITE_P(Named, ProjectsStatements, ::testing::ValuesIn(cases()), named_statement_cases::case_name);

} // namespace projects_statements_test
