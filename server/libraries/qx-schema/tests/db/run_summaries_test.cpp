// The run summaries against the status and name views they stand for: after every change of a random
// sequence (new executions and their runs, statuses moved one by one and all at once as a cancel or a
// commit does, attempts made, bound, rebound, timed and taken away as recoveries and replays leave them,
// runs moved between transactions, workers made, moved and removed, data versions made, bound and
// changed, rows deleted), written by the
// application role under each row's project, every summary equals what the views compute; and so do
// the summaries the upgrade makes anew from the rows a catalog holds.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/database/serving.hpp"
#include "qx/objects/enums.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace run_summaries_test {

namespace asio = boost::asio;
using namespace qx::database;
using qx::testing::run_async;

// Per summary, its rows and the view's for the same keys, each row one text.
struct Pair {
  // Both members hold SQL, not results; `expect_summaries` runs them. The two queries of a pair
  // must give the same text for the same row and sort the same way, since the results are compared
  // as whole lists.
  std::string kept, viewed;
};

// Builds the SQL expression that turns a summary's count columns into the JSON text the status
// views report. Codes S and RR give the list ('S', runs_s), ('RR', runs_rr), and zero counts are
// left out. jsonb keeps its keys in an order of its own, so the order of the enum does not matter.
// A status added to the enum needs its `runs_` column, or the query fails.
std::string counts_of_columns() {
  std::string values;
  for (const auto& v : qx::objects::enum_variants<qx::objects::LogicalFunctionRunStatus>()) {
    std::string column = "runs_";
    // Lowercases by offset, so RR becomes runs_rr. This holds only while the codes are made of the
    // letters A to Z; a digit or an underscore would come out as some other character.
    for (char c : v.code)
      column += static_cast<char>(c - 'A' + 'a');
    values += fmt::format("{}('{}', {})", values.empty() ? "" : ", ", v.code, column);
  }
  // With every count at zero the aggregate sees no rows and gives NULL, hence the COALESCE to an
  // empty object. The braces in that literal survive because the caller passes this text to
  // fmt::format as an argument and not as the format string.
  return "(SELECT COALESCE(jsonb_object_agg(k, n), '{}'::jsonb) FROM (VALUES " + values +
         ") AS x (k, n) WHERE n <> 0)::text";
}

// Lists the queries to compare, one or more pairs for each summary table. Each row text starts
// with the id, so ORDER BY 1 lines up both sides, and a missing or extra row shows as a difference
// just like a wrong value.
std::vector<Pair> summaries() {
  // In PostgreSQL, joining NULL to text gives NULL, so a single unset time would blank the whole
  // row and hide its other columns. The '-' keeps the row readable and tells an unset value from a
  // set one.
  const std::string times = " || ' ' || COALESCE(started_on::text, '-') || ' ' || COALESCE(ended_on::text, '-')";
  std::vector<Pair> out;
  // The two status summaries have the same columns apart from the key, which the views call plain
  // `id`, so one pair of templates serves both.
  for (auto [table, key, view] : {std::tuple{"execution_summaries", "execution_id", "executions__with_status"},
                                  std::tuple{"transaction_summaries", "transaction_id", "transactions__with_status"}})
    out.push_back({fmt::format("SELECT {} || ' ' || project_id || ' ' || status{} || ' ' || {} FROM {} ORDER BY 1", key,
                               times, counts_of_columns(), table),
                   fmt::format("SELECT id || ' ' || project_id || ' ' || status{} || ' ' || "
                               "function_run_status_count::text FROM {} ORDER BY 1",
                               times, view)});
  // What a run's summary takes from its attempt. A run without an attempt has these columns unset,
  // and they read as '-' on both sides.
  const std::string attempt = " || ' ' || COALESCE(physical_function_run_id, '-')" + times +
                              " || ' ' || COALESCE(physical_status, '-') || ' ' || COALESCE(function_version_patch_id, "
                              "'-')";
  out.push_back({"SELECT id || ' ' || project_id" + attempt + " FROM function_run_summaries ORDER BY 1",
                 "SELECT id || ' ' || project_id" + attempt + " FROM function_runs__with_names ORDER BY 1"});
  const std::string worker =
      " || ' ' || COALESCE(logical_function_run_id, '-') || ' ' || COALESCE(function_version_patch_id, '-')";
  // The view lists the enabled workers; the summaries keep every worker.
  out.push_back({"SELECT s.id || ' ' || s.project_id" + worker +
                     " FROM worker_summaries AS s JOIN workers AS w ON w.id = s.id WHERE w.worker_enabled ORDER BY 1",
                 "SELECT id || ' ' || project_id" + worker + " FROM workers__with_names ORDER BY 1"});
  // The pair above compares only enabled workers, so a summary missing for a disabled worker, or
  // left behind by a deleted one, would go unseen there. The bare count catches both.
  out.push_back({"SELECT count(*)::text FROM worker_summaries", "SELECT count(*)::text FROM workers"});
  // Every column listed must have the same name in the summary table and in the view. The cast to
  // text lets booleans, numbers and timestamps take the '-' fallback too. The first columns give
  // COALESCE(id::text, '-') || ' ' || COALESCE(project_id::text, '-').
  std::string version;
  for (std::string_view c : {"id",
                             "project_id",
                             "table_id",
                             "triggered_on",
                             "collection_id",
                             "execution_id",
                             "transaction_id",
                             "producer_logical_function_run_id",
                             "function_param_pos",
                             "triggered_by_id",
                             "physical_table_data_version_id",
                             "name",
                             "table_version_id",
                             "function_version_id",
                             "function_version_patch_id",
                             "has_data",
                             "schema_changed",
                             "schema_hash",
                             "physical_function_run_id",
                             "started_on",
                             "ended_on",
                             "status",
                             "physical_status"})
    version += fmt::format("{}COALESCE({}::text, '-')", version.empty() ? "" : " || ' ' || ", c);
  out.push_back({"SELECT " + version + " FROM table_data_version_summaries ORDER BY 1",
                 "SELECT " + version + " FROM table_data_versions__with_names ORDER BY 1"});
  return out;
}

// The tests write through `app_sql`, as the application does, and read, seed and damage rows
// through `catalog_` directly.
class RunSummaries : public ::testing::Test {
protected:
  void SetUp() override {
    catalog_ = qx::testing::TestCatalog::installed("sums");
    // Adds what the sequences need on top of the two projects: a collection in p2, functions f2
    // and f4 in p1 and f3 and f5 in p2, and patch pv1 of fv1. Rows that are named but not inserted
    // here, such as fv1, c1 and bundle b, must come from two_projects_sql.
    catalog_.sql(qx::testing::two_projects_sql() + R"(
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type)
        VALUES ('c2', 'p2', 'c', '', now(), 'u', now(), 'u', 'g2', 'T');
      INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                             stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on,
                             defined_by_id, status)
        VALUES ('fv2', 'p1', 'c1', 'g', '', 'P', '{}', 'f2', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A'),
               ('fv4', 'p1', 'c1', 'h', '', 'P', '{}', 'f4', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A'),
               ('fv3', 'p2', 'c2', 'f', '', 'P', '{}', 'f3', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A'),
               ('fv5', 'p2', 'c2', 'g', '', 'P', '{}', 'f5', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A');
      INSERT INTO function_patches (id, project_id, collection_id, parent_function_version_id, function_id,
                                    description, runtime_values, bundle_id, snippet, defined_on, defined_by_id,
                                    status)
        VALUES ('pv1', 'p1', 'c1', 'fv1', 'f1', '', '{}', 'b', 'x', now(), 'u', 'A');
    )");
  }

  // Statements as the application role in one transaction scoped to the project.
  void app_sql(const std::string& project, const std::string& statements) {
    const ServingPoolSettings s = catalog_.serving();
    // The coroutine captures locals by reference; that works because run_async hands back the
    // finished result before this function goes on. Only a failure of the statements themselves is
    // returned, so that the assertion can print it with their text; the steps around them are
    // unwrapped on the spot.
    auto done = run_async([&]() -> asio::awaitable<PgResultOf<std::uint64_t>> {
      auto pool = (co_await open_pool(s, s.schema, false, true)).value();
      // The project scope is set after the transaction begins, on the same connection and ahead of
      // the statements, so that they run under it. A failing script leaves before the commit, so
      // none of its changes stay.
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      (co_await set_project_scope(tx.connection(), project)).value();
      QX_CO_TRY(auto n, co_await tx.connection().execute_script(statements));
      (co_await tx.commit()).value();
      co_return n;
    });
    // A fatal assertion returns only from this helper, not from the test that called it. The tests
    // therefore ask HasFatalFailure after each step.
    ASSERT_TRUE(done.has_value()) << done.error().text << " in " << statements;
  }

  // Every summary equals what its view computes.
  void expect_summaries(const std::string& after) {
    // Compares whole lists of row texts and stops at the first pair that differs. `after` names
    // the step, which is the main clue to which change a trigger got wrong.
    for (const Pair& p : summaries())
      ASSERT_EQ(catalog_.column(p.kept), catalog_.column(p.viewed)) << "after " << after;
  }

  qx::testing::TestCatalog catalog_;
};

// The rows a random sequence leaves, in each project.
struct World {
  // A copy of what was inserted, kept so that later steps can pick rows and fill in matching ids
  // without asking the catalog. `function` and `version` are ids such as f1 and fv1.
  struct Run {
    std::string id, project, execution, transaction, function, version;
    std::vector<std::string> transactions; // of its execution
  };
  std::vector<std::string> executions, projects;
  std::vector<Run> runs;
  // Refers to its run by id and not by pointer, because `runs` is a vector that grows and shrinks
  // between steps.
  struct Attempt {
    std::string id, run, project;
  };
  std::vector<Attempt> attempts;
  std::vector<std::pair<std::string, std::string>> workers;  // id, project
  std::vector<std::pair<std::string, std::string>> versions; // logical data version, its producer run
  std::vector<std::pair<std::string, std::string>> physical; // physical data version, its project
  // The pointer is good only until `runs` next changes. It is null when the run is no longer
  // listed, and the callers then skip their step.
  const Run* run(const std::string& id) const {
    for (const Run& r : runs)
      if (r.id == id)
        return &r;
    return nullptr;
  }
  // One counter serves executions, attempts, workers and data versions, so a number is not used
  // twice: e1a may be followed by a2 and w3.
  int next = 0;
  // Numbers the pointers of both pointer tables and also sets their time: pointer 7 is q7, seven
  // seconds past the start. A later pointer is thus later in time as well, with no ties over which
  // is the newest.
  int pointer = 0;
};

TEST_F(RunSummaries, KeepWhatTheViewsComputeThroughEveryChange) {
  // The seed is fixed, and the standard fixes what mt19937 yields for it, so a failure comes back
  // when the same build runs again. Another compiler may evaluate the draws within one call's
  // arguments in a different order and so walk another sequence.
  std::mt19937 random(7);
  // Gives 0 to n - 1. With n at zero the modulo is undefined, which is why the branches below
  // check that a list has entries before drawing from it.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> statuses = {"S", "RR", "RS", "R", "D", "E", "F", "H", "C", "X", "Y"};
  auto status = [&] { return statuses[pick(statuses.size())]; };
  // Returns an SQL expression, to be placed without quotes: NULL one time in five, otherwise a
  // minute within the first thousand of 2026. Starts and ends are drawn apart, so an end may come
  // before its start; summary and view must agree even then.
  auto time = [&]() -> std::string {
    if (pick(5) == 0)
      return "NULL";
    return fmt::format("timestamptz '2026-01-01 00:00:00+00' + interval '{} minutes'", pick(1000));
  };
  World w;
  // Reads the project off the last letter of the id, as the first branch writes it: e4a belongs to
  // p1 and e5b to p2.
  auto project_of_execution = [](const std::string& e) { return e.ends_with("b") ? std::string("p2") : "p1"; };

  // A step that finds no rows to work on is skipped but still uses up one of the 160 turns.
  for (int step = 0; step < 160; ++step) {
    // Data versions twice as often as the rest: each needs a run, an attempt and a version before it.
    const std::size_t drawn = w.executions.empty() ? 0 : pick(16);
    // Draws 14 and 15 become ops 11 and 12, so those two have two chances in sixteen and the
    // others one. Until there is an execution the draw is forced to 0, since everything else hangs
    // on one.
    const std::size_t op = drawn >= 14 ? drawn - 3 : drawn;
    std::string done;
    if (op == 0) { // an execution with its transactions and runs, inserted at once
      const std::string project = pick(3) == 0 ? "p2" : "p1";
      const std::string e = fmt::format("e{}{}", ++w.next, project == "p2" ? "b" : "a");
      const std::string c = project == "p2" ? "c2" : "c1", g = project == "p2" ? "g2" : "g1";
      std::vector<std::string> transactions = {e + "t1", e + "t2"};
      std::string sql = fmt::format("INSERT INTO executions (id, project_id, collection_id, function_version_id, "
                                    "triggered_on, triggered_by_id) VALUES ('{}', '{}', '{}', '{}', now(), 'u');",
                                    e, project, c, project == "p2" ? "fv3" : "fv1");
      for (const std::string& t : transactions)
        sql += fmt::format("INSERT INTO transactions VALUES ('{}', '{}', '{}', '{}', 'F', 'k', now(), 'u', '{}');", t,
                           project, c, e, g);
      // An execution runs each function once.
      const std::vector<std::string> functions =
          project == "p2" ? std::vector<std::string>{"3", "5"} : std::vector<std::string>{"1", "2", "4"};
      // From no runs up to one for each function, so 0 to 3 in p1 and 0 to 2 in p2. An execution
      // without runs is wanted too: its summary has to match the view with no counts at all.
      const std::size_t count = pick(functions.size() + 1);
      std::string values;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string version = "fv" + functions[i], function = "f" + functions[i];
        // Each run lands in either of the two transactions, so one of them may stay empty, and the
        // other may hold runs of several statuses. The members are filled by position, so their
        // order in Run matters.
        World::Run r{fmt::format("{}r{}", e, i), project, e, transactions[pick(2)], function, version, transactions};
        values +=
            fmt::format("{}('{}', '{}', '{}', '{}', '{}', '{}', '{}', 'M', now(), 'u', '{}', '{}')",
                        values.empty() ? "" : ", ", r.id, project, c, e, r.transaction, function, version, status(), g);
        w.runs.push_back(r);
      }
      // All runs go in as one statement, so the triggers meet several rows at once. With no runs
      // the statement is left out, as VALUES with an empty list is not valid SQL.
      if (!values.empty())
        sql += "INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
               "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) VALUES " +
               values + ";";
      app_sql(project, sql);
      w.executions.push_back(e);
      done = "a new execution " + e;
    } else if (op == 1 && !w.runs.empty()) { // one run moves
      // The update may touch no row, when the run already has one of the three last statuses, or
      // may set the status it has; the summaries must come through both unchanged.
      const World::Run& r = w.runs[pick(w.runs.size())];
      // A run's final status is its last.
      app_sql(r.project, fmt::format("UPDATE logical_function_runs SET status = '{}' WHERE id = '{}' AND status NOT IN "
                                     "('C', 'X', 'Y')",
                                     status(), r.id));
      done = "a status of " + r.id;
    } else if (op == 2) { // every run of an execution at once, as a cancel or a commit
      // One statement changes the runs of both transactions, so a single trigger firing has to
      // bring two transaction summaries and one execution summary up to date.
      const std::string& e = w.executions[pick(w.executions.size())];
      app_sql(project_of_execution(e),
              fmt::format("UPDATE logical_function_runs SET status = '{}' WHERE execution_id = '{}' AND status NOT IN "
                          "('C', 'X', 'Y')",
                          pick(2) == 0 ? "X" : "C", e));
      done = "the statuses of " + e;
    } else if (op == 3 && !w.runs.empty()) { // a new attempt, bound (a recovery's or a replay's)
      const World::Run& r = w.runs[pick(w.runs.size())];
      // The attempt and the pointer that names it go in together, in one transaction. Patch pv1 is
      // drawn only for runs of fv1, the version it patches. One pointer in four has state P and
      // the rest B, though both name the attempt, so the state has to be taken into account and
      // not just the id.
      const std::string a = fmt::format("a{}", ++w.next);
      const int pointer = ++w.pointer;
      app_sql(r.project,
              fmt::format("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                          "function_version_patch_id, execution_id, transaction_id, triggered_on, triggered_by_id, "
                          "trigger, status, started_on, ended_on) VALUES ('{}', '{}', '{}', '{}', {}, '{}', '{}', "
                          "now(), 'u', 'M', '{}', {}, {});"
                          "INSERT INTO logical_function_run_pointers VALUES ('q{}', '{}', '{}', '{}', '{}', "
                          "timestamptz '2026-01-01 00:00:00+00' + interval '{} seconds', 'u', 'IM');",
                          a, r.project, r.project == "p2" ? "c2" : "c1", r.version,
                          r.version == "fv1" && pick(2) == 0 ? "'pv1'" : "NULL", r.execution, r.transaction,
                          pick(2) == 0 ? "R" : "D", time(), time(), pointer, r.project, r.id, pick(4) == 0 ? "P" : "B",
                          a, pointer));
      w.attempts.push_back({a, r.id, r.project});
      done = "a new attempt " + a;
    } else if (op == 4 && !w.attempts.empty()) { // an attempt's times or status move
      const World::Attempt& a = w.attempts[pick(w.attempts.size())];
      // The two times take an SQL expression, while the status takes a quoted literal, so the
      // value is chosen by column. The change reaches the run through whichever attempt its
      // pointer names, and it may hit an attempt that is no longer bound.
      const std::string column = std::vector<std::string>{"started_on", "ended_on", "status"}[pick(3)];
      app_sql(a.project, fmt::format("UPDATE physical_function_runs SET {} = {} WHERE id = '{}'", column,
                                     column == "status" ? "'F'" : time(), a.id));
      done = "the " + column + " of " + a.id;
    } else if (op == 5 && !w.attempts.empty()) { // a run's pointer voided or bound to another of its attempts
      // The attempt is drawn first and its run looked up from it, so the new pointer binds a run
      // only to an attempt of its own.
      const World::Attempt& a = w.attempts[pick(w.attempts.size())];
      const World::Run* r = w.run(a.run);
      if (r == nullptr)
        continue;
      const bool bind = pick(2) == 0;
      // A change of binding is a new row with a later time; the older pointers stay in the table.
      // Voiding adds a V row that names no attempt.
      const int pointer = ++w.pointer;
      app_sql(r->project,
              fmt::format("INSERT INTO logical_function_run_pointers VALUES ('q{}', '{}', '{}', '{}', {}, "
                          "timestamptz '2026-01-01 00:00:00+00' + interval '{} seconds', 'u', 'OR')",
                          pointer, r->project, r->id, bind ? "B" : "V", bind ? "'" + a.id + "'" : "NULL", pointer));
      done = "the pointer of " + r->id;
    } else if (op == 6 && !w.attempts.empty()) { // a worker made for an attempt
      // One worker in four starts disabled. The view leaves it out, so only the count of summaries
      // notices it until it is enabled.
      const World::Attempt& a = w.attempts[pick(w.attempts.size())];
      const World::Run* r = w.run(a.run);
      if (r == nullptr)
        continue;
      const std::string id = fmt::format("w{}", ++w.next);
      app_sql(r->project,
              fmt::format("INSERT INTO workers (id, project_id, collection_id, execution_id, transaction_id, "
                          "function_version_id, physical_function_run_id, message_status, status, worker_type, "
                          "worker_enabled) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', 'N', 'S', 'F', {})",
                          id, r->project, r->project == "p2" ? "c2" : "c1", r->execution, r->transaction, r->version,
                          a.id, pick(4) == 0 ? "false" : "true"));
      w.workers.emplace_back(id, r->project);
      done = "a new worker " + id;
    } else if (op == 7 && !w.workers.empty()) { // a worker moved to another attempt, or off its execution, or gone
      const std::size_t i = pick(w.workers.size());
      // Copies the pair, since the entry may be erased from the vector a few lines below while the
      // id is still needed for the message.
      const auto [id, project] = w.workers[i];
      const std::size_t how = pick(3);
      if (how == 0) {
        app_sql(project, fmt::format("DELETE FROM workers WHERE id = '{}'", id));
        w.workers.erase(w.workers.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (how == 1) {
        // Takes the worker off its execution and flips its enabled flag in one statement, so it
        // may enter or leave the view at the moment its columns change.
        app_sql(project, fmt::format("UPDATE workers SET execution_id = NULL, worker_enabled = NOT worker_enabled "
                                     "WHERE id = '{}'",
                                     id));
      } else {
        // The list of attempts cannot be empty here: a worker is made for an attempt, and removing
        // an attempt removes its workers, so a listed worker means a remaining attempt. One from
        // the other project is passed over, as the statement runs under the worker's project.
        const World::Attempt& a = w.attempts[pick(w.attempts.size())];
        if (a.project == project)
          app_sql(project, fmt::format("UPDATE workers SET physical_function_run_id = '{}' WHERE id = '{}'", a.id, id));
      }
      done = "the worker " + id;
    } else if (op == 8 && !w.attempts.empty()) { // an attempt taken away, its workers first
      const std::size_t i = pick(w.attempts.size());
      // A copy, because the entry is erased below and its id is used after that.
      const World::Attempt a = w.attempts[i];
      // An attempt that wrote a physical version stays.
      if (catalog_
              .column("SELECT count(*) FROM physical_table_data_versions WHERE physical_function_run_id = '" + a.id +
                      "'")
              .front() != "0")
        continue;
      // Workers name the attempt, so they go first. One script does both, so there is no commit
      // between the two deletes.
      app_sql(a.project, fmt::format("DELETE FROM workers WHERE physical_function_run_id = '{0}'; DELETE FROM "
                                     "physical_function_runs WHERE id = '{0}'",
                                     a.id));
      // World does not record which attempt a worker is on, and a worker may have been moved since
      // it was made, so the list is read again from the catalog instead of guessing which entries
      // went.
      w.workers.clear();
      for (const auto& row : catalog_.texts("SELECT id, project_id FROM workers"))
        w.workers.emplace_back(row[0], row[1]);
      w.attempts.erase(w.attempts.begin() + static_cast<std::ptrdiff_t>(i));
      done = "the removal of " + a.id;
    } else if (op == 9 && !w.runs.empty()) { // a run moved to its execution's other transaction
      World::Run& r = w.runs[pick(w.runs.size())];
      // Changed in the list as well, so that attempts, workers and data versions made later for
      // this run carry its present transaction. The move takes the run out of one transaction
      // summary and into the other, while the counts of the execution stay as they are.
      r.transaction = r.transaction == r.transactions[0] ? r.transactions[1] : r.transactions[0];
      app_sql(r.project, fmt::format("UPDATE logical_function_runs SET transaction_id = '{}' WHERE id = '{}'",
                                     r.transaction, r.id));
      done = "the transaction of " + r.id;
    } else if (op == 10 && !w.runs.empty()) { // a run that no pointer names taken away
      const std::size_t i = pick(w.runs.size());
      const World::Run r = w.runs[i];
      // Pointers are not kept in World, so the catalog is asked for them; data versions are, with
      // the run that made them. A run that either refers to is left in place and the step is
      // skipped.
      if (catalog_.column("SELECT count(*) FROM logical_function_run_pointers WHERE logical_function_run_id = '" +
                          r.id + "'")
                  .front() != "0" ||
          std::ranges::any_of(w.versions, [&](const auto& v) { return v.second == r.id; }))
        continue;
      app_sql(r.project, fmt::format("DELETE FROM logical_function_runs WHERE id = '{}'", r.id));
      w.runs.erase(w.runs.begin() + static_cast<std::ptrdiff_t>(i));
      done = "the removal of " + r.id;
    } else if (op == 11 && !w.runs.empty()) { // a logical data version a run makes
      const World::Run& r = w.runs[pick(w.runs.size())];
      // Starts without a pointer, so its summary must first match the view with no physical
      // version; op 12 may bind one later.
      const std::string v = fmt::format("v{}", ++w.next);
      app_sql(r.project, fmt::format("INSERT INTO logical_table_data_versions VALUES ('{}', '{}', '{}', '{}', '{}', "
                                     "'tb{}', '{}', 0, false, timestamptz '2026-01-01 00:00:00+00' + interval '{} "
                                     "minutes', 'u', '{}')",
                                     v, r.project, r.project == "p2" ? "c2" : "c1", r.execution, r.transaction, pick(3),
                                     r.id, pick(100), r.project == "p2" ? "g2" : "g1"));
      w.versions.emplace_back(v, r.id);
      done = "a new data version " + v;
    } else if (op == 12 && !w.versions.empty() && !w.attempts.empty()) { // a physical version, bound or not
      const auto& [v, run] = w.versions[pick(w.versions.size())];
      const World::Run* r = w.run(run);
      const World::Attempt& a = w.attempts[pick(w.attempts.size())];
      // The statement runs under a single project, so the attempt has to be of the same project as
      // the run. It need not be one of that run's own attempts.
      if (r == nullptr || a.project != r->project)
        continue;
      const std::string pv = fmt::format("pv{}", ++w.next);
      // The placeholders are numbered because many values appear more than once; {8} gives the
      // pointer both its id and its time. The state and the presence of a physical version are
      // drawn apart, so P may name one and B may name none, and has_data is either true or NULL.
      app_sql(r->project,
              fmt::format("INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, "
                          "table_version_id, function_version_id, has_data, schema_hash, execution_id, "
                          "transaction_id, physical_function_run_id, function_param_pos, triggered_on, base_path) "
                          "VALUES ('{0}', '{1}', '{2}', 'tb1', 't', 'tv1', '{3}', {4}, 'h', '{5}', '{6}', '{7}', 0, "
                          "now(), '/d');"
                          "INSERT INTO logical_table_data_version_pointers VALUES ('q{8}', '{1}', '{9}', '{10}', "
                          "{11}, timestamptz '2026-01-01 00:00:00+00' + interval '{8} seconds', 'u', 'ID')",
                          pv, r->project, r->project == "p2" ? "c2" : "c1", r->version, pick(2) == 0 ? "true" : "NULL",
                          r->execution, r->transaction, a.id, ++w.pointer, v, pick(4) == 0 ? "P" : "B",
                          pick(4) == 0 ? "NULL" : "'" + pv + "'"));
      w.physical.emplace_back(pv, r->project);
      done = "a new physical version " + pv;
    } else if (op == 13 && !w.physical.empty()) { // what a physical version holds
      const auto& [pv, project] = w.physical[pick(w.physical.size())];
      // Flips has_data, with NULL counting as false: NULL becomes true, true becomes false. Name
      // and hash are drawn from nine values each, so an update may also leave one of them as it
      // was.
      app_sql(project, fmt::format("UPDATE physical_table_data_versions SET has_data = NOT COALESCE(has_data, false), "
                                   "schema_hash = 'h{}', name = 'n{}' WHERE id = '{}'",
                                   pick(9), pick(9), pv));
      done = "the physical version " + pv;
    } else {
      // The drawn change had no rows to work on, so nothing was written and there is nothing new
      // to compare.
      continue;
    }
    expect_summaries(done);
    // The helpers only return on a fatal failure, so the test has to leave by itself. Going on
    // would draw from a World that may no longer match the catalog and bury the first failure
    // under others.
    if (HasFatalFailure())
      return;
  }
  // The sequence went through finished executions and bound attempts.
  EXPECT_GT(std::stoi(catalog_.column("SELECT count(*) FROM execution_summaries WHERE ended_on IS NOT NULL").front()),
            0);
  // These checks keep the test from passing emptily: had no attempt with a start time been bound,
  // both sides would agree on '-' throughout. A change of seed, weights or branches has to keep
  // them true.
  EXPECT_GT(
      std::stoi(catalog_.column("SELECT count(*) FROM function_run_summaries WHERE started_on IS NOT NULL").front()),
      0);
  EXPECT_GT(
      std::stoi(
          catalog_
              .column(
                  "SELECT count(*) FROM table_data_version_summaries WHERE physical_table_data_version_id IS NOT NULL")
              .front()),
      0);
  EXPECT_GT(std::stoi(catalog_
                          .column("SELECT count(*) FROM worker_summaries WHERE logical_function_run_id IS NOT "
                                  "NULL")
                          .front()),
            0);

  // A catalog whose summaries are of another definition gets them anew from its rows.
  catalog_.sql("COMMENT ON TABLE execution_summaries IS 'run summaries 0'; UPDATE execution_summaries SET runs = 0; "
               "DELETE FROM function_run_summaries; DELETE FROM worker_summaries; DELETE FROM "
               "table_data_version_summaries");
  // Installs over the same catalog. The altered table comment marks the summaries as made by
  // another definition, and zeroed counts and deleted rows mean that only a rebuild from the base
  // rows can make the comparison hold again.
  ASSERT_TRUE(catalog_.install().has_value());
  expect_summaries("the upgrade");
}

// Statements of many rows each (a fan-out's inserts, its commit, a cancel), past the rows at which the
// triggers plan their statements for the rows at hand, keep the same answers; a small one first in the
// same transaction, so that the kept plans were made for one row.
TEST_F(RunSummaries, KeepWhatTheViewsComputeThroughStatementsOfManyRows) {
  // Gives the suffixes m1 to m100 along with their number g; a letter in front makes each id, so
  // run rm5 belongs to execution em5 and transaction tm5 and has attempt am5. The steps insert
  // this query as {0}.
  const std::string runs = "SELECT 'm' || g AS n, g FROM generate_series(1, 100) AS g";
  struct Step {
    // The script may hold several statements. `app_sql` runs them in one transaction on one
    // connection, which lets a statement for one row come ahead of the one for a hundred.
    std::string done, sql;
    // Runs directly on the catalog, before and apart from the step's own transaction. 'vm1%'
    // matches vm1, vm10 to vm19 and vm100, and 'rm2%' matches rm2 and rm20 to rm29, so the
    // statements that follow meet some rows with a summary and some without.
    std::string dropped = {}; // summaries dropped first, which the statements make again
  };
  // The order is binding, as each step builds on rows of earlier ones. Physical versions and
  // workers use only attempts am3 to am9, from g % 7 + 3, so many rows share one attempt. The last
  // step deletes am2, am1, am10 to am19 and am100, which none of them names. Of the first pointers
  // to a data version, the second binds unless g divides by 5. The later pointers start an hour
  // on, past the 202 seconds the first ones reach, so they are the newer ones.
  const std::vector<Step> steps = {
      {"the executions, transactions and runs",
       fmt::format("INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, "
                   "triggered_by_id) SELECT 'e' || n, 'p1', 'c1', 'fv1', now(), 'u' FROM ({0}) AS k;"
                   "INSERT INTO transactions SELECT 't' || n, 'p1', 'c1', 'e' || n, 'F', 'k', now(), 'u', 'g1' FROM "
                   "({0}) AS k;"
                   "INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
                   "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) "
                   "SELECT 'r' || n, 'p1', 'c1', 'e' || n, 't' || n, 'f1', 'fv1', 'M', now(), 'u', 'S', 'g1' FROM "
                   "({0}) AS k",
                   runs)},
      {"their attempts and pointers",
       fmt::format("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                   "execution_id, transaction_id, triggered_on, triggered_by_id, trigger, status) SELECT 'a' || n, "
                   "'p1', 'c1', 'fv1', 'e' || n, 't' || n, now(), 'u', 'M', 'S' FROM ({0}) AS k;"
                   "INSERT INTO logical_function_run_pointers VALUES ('qm0', 'p1', 'rm1', 'B', 'am1', timestamptz "
                   "'2026-01-01 00:00:00+00', 'u', 'IM');"
                   "INSERT INTO logical_function_run_pointers SELECT 'q' || n, 'p1', 'r' || n, 'B', 'a' || n, "
                   "timestamptz '2026-01-01 00:00:00+00' + g * interval '1 second', 'u', 'IM' FROM ({0}) AS k",
                   runs)},
      {"their data versions, physical versions and two pointers each",
       fmt::format(
           "INSERT INTO logical_table_data_versions VALUES ('vm0', 'p1', 'c1', 'em1', 'tm1', 'tb1', 'rm1', 0, "
           "false, now(), 'u', 'g1');"
           "INSERT INTO logical_table_data_versions SELECT 'v' || n, 'p1', 'c1', 'e' || n, 't' || n, 'tb' || "
           "(g % 3), 'r' || n, 0, false, timestamptz '2026-01-01 00:00:00+00' + g * interval '1 minute', 'u', "
           "'g1' FROM ({0}) AS k;"
           "INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, "
           "table_version_id, function_version_id, has_data, schema_hash, execution_id, transaction_id, "
           "physical_function_run_id, function_param_pos, triggered_on, base_path) SELECT 'pv' || n, 'p1', "
           "'c1', 'tb1', 't', 'tv1', 'fv1', g % 2 = 0, 'h', 'e' || n, 't' || n, 'am' || (g % 7 + 3), 0, now(), '/d' "
           "FROM "
           "({0}) AS k;"
           "INSERT INTO logical_table_data_version_pointers SELECT 'qv' || n || '-' || i, 'p1', 'v' || n, "
           "CASE WHEN i = 1 THEN 'P' ELSE 'B' END, CASE WHEN i = 2 AND g % 5 <> 0 THEN 'pv' || n END, "
           "timestamptz '2026-01-01 00:00:00+00' + (g * 2 + i) * interval '1 second', 'u', 'ID' FROM ({0}) AS "
           "k, generate_series(1, 2) AS i",
           runs)},
      {"their workers", fmt::format("INSERT INTO workers (id, project_id, collection_id, execution_id, transaction_id, "
                                    "function_version_id, physical_function_run_id, message_status, status, "
                                    "worker_type, worker_enabled) SELECT 'w' || n, 'p1', 'c1', 'e' || n, 't' || n, "
                                    "'fv1', 'am' || (g % 7 + 3), 'N', 'S', 'F', true FROM ({0}) AS k",
                                    runs)},
      {"pointers that bind other versions and unbind some, with summaries to make again",
       fmt::format(
           "INSERT INTO logical_table_data_version_pointers SELECT 'qw' || n, 'p1', 'v' || n, CASE WHEN g % 3 = "
           "0 THEN 'P' ELSE 'B' END, CASE WHEN g % 3 <> 0 THEN 'pvm' || (g % 7 + 1) END, timestamptz "
           "'2026-01-01 01:00:00+00' + g * interval '1 second', 'u', 'ID' FROM ({0}) AS k;"
           "INSERT INTO logical_function_run_pointers SELECT 'qr' || n, 'p1', 'r' || n, CASE WHEN g % 4 = 0 "
           "THEN 'V' ELSE 'B' END, CASE WHEN g % 4 <> 0 THEN 'a' || n END, timestamptz '2026-01-01 "
           "01:00:00+00' + g * interval '1 second', 'u', 'OR' FROM ({0}) AS k",
           runs),
       "DELETE FROM table_data_version_summaries WHERE id LIKE 'vm1%'; DELETE FROM function_run_summaries WHERE id "
       "LIKE 'rm2%'"},
      {"their starts and ends",
       "UPDATE physical_function_runs SET status = 'R', started_on = now() WHERE id = 'am1';"
       "UPDATE physical_function_runs SET status = 'D', started_on = timestamptz '2026-01-01 00:00:00+00' + "
       "(length(id) * interval '1 minute'), ended_on = now() WHERE id LIKE 'am%'"},
      {"their statuses", "UPDATE logical_function_runs SET status = 'R' WHERE id = 'rm1';"
                         "UPDATE logical_function_runs SET status = CASE WHEN id LIKE '%1' THEN 'F' ELSE 'D' END "
                         "WHERE id LIKE 'rm%'"},
      {"a cancel of every run", "UPDATE logical_function_runs SET status = 'X' WHERE id LIKE 'rm%'"},
      {"the attempts taken away", "DELETE FROM physical_function_runs WHERE id = 'am2' OR id LIKE 'am1%'"}};
  for (const auto& [done, sql, dropped] : steps) {
    if (!dropped.empty())
      catalog_.sql(dropped);
    // Every row of this test is in p1, so one scope serves all steps.
    app_sql("p1", sql);
    expect_summaries(done);
    // Ends the test at the first step that fails, since later steps rely on the rows it should
    // have left.
    if (HasFatalFailure())
      return;
  }
}

} // namespace run_summaries_test
