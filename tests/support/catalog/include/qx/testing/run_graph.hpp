/*
 * Turns ids and codes into INSERT text, runs it through a TestCatalog, and returns the new row's
 * id for the next call to refer to. The constructor seeds the group, collection and function
 * version that the later rows share. After that, calls follow the references: an execution, its
 * transaction, runs and versions in them, then pointers, inputs and attempts, and from an attempt
 * its physical versions and workers. Where only a run or attempt id is passed, the execution and
 * transaction are read back from that row. A statement the database refuses ends the call with a
 * std::runtime_error.
 */
#pragma once
// Seeding for the run tests: executions with their transactions, logical function runs, logical
// table data versions with pointers and inputs, attempts, workers and physical versions, written by
// SQL as the catalog's owner with every project visible. Every id is a fresh identifier.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qx/testing/catalog.hpp"
#include "qx/testing/service_catalog.hpp"

namespace qx::testing {

class RunGraph {
public:
  // Member initializers run before this body, so `project` already holds its id here. The order
  // below follows the references: the collection needs the group, the function needs the
  // collection.
  explicit RunGraph(const qx::testing::TestCatalog& catalog) : catalog_(&catalog) {
    // substr(20) keeps the tail of the id to make a short name, while the base path takes the
    // whole id. An id text shorter than 20 characters would throw std::out_of_range.
    group = seed_project(catalog, project, "runs" + project.substr(20), "/runs" + project);
    collection = seed_collection(catalog, project, group, "c" + project.substr(20));
    function_version = new_id();
    // The doubled braces come out of fmt as '{}'. The function_id drawn here is not kept: runs
    // share this function_version, but carry a function_id of their own or the caller's.
    catalog.sql(fmt::format(
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status) VALUES ('{}', '{}', '{}', 'f', '', 'P', '{{}}', '{}', 's', '/s', 'V1', 'b', 'x', now(), '{}', 'A');",
        function_version, project, collection, new_id(), admin_id));
  }

  // Executions of one graph differ only in their id and trigger time; the project, collection and
  // function version are the graph's.
  std::string execution() const {
    const std::string id = new_id();
    sql("INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id) "
        "VALUES ('{}', '{}', '{}', '{}', now(), '{}');",
        id, project, collection, function_version, admin_id);
    return id;
  }

  std::string transaction(const std::string& execution_id) const {
    const std::string id = new_id();
    // There is no column list, so the values go by the table's column order, and a schema change
    // to that order has to be followed here. The same holds for the other inserts written this
    // way.
    sql("INSERT INTO transactions VALUES ('{}', '{}', '{}', '{}', 'F', 'k', now(), '{}', '{}');", id, project,
        collection, execution_id, admin_id, group);
    return id;
  }

  // A logical run of a function of its own (or the given one).
  std::string run(const std::string& execution_id, const std::string& transaction_id, const std::string& status,
                  std::optional<std::string> function_id = std::nullopt) const {
    // Pass the same function_id to two calls to get two runs of one function; left out, each run
    // gets a function that no other run has.
    const std::string id = new_id();
    sql("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
        "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) VALUES ('{}', "
        "'{}', '{}', '{}', '{}', '{}', '{}', 'M', now(), '{}', '{}', '{}');",
        id, project, collection, execution_id, transaction_id, function_id.value_or(new_id()), function_version,
        admin_id, status, group);
    return id;
  }

  // n runs in one statement, each with a Pending first pointer when `with_pointer`.
  std::vector<std::string> runs(const std::string& execution_id, const std::string& transaction_id,
                                const std::string& status, int n, bool with_pointer = false) const {
    // n must be at least 1: with 0 the statement would end in a bare VALUES, which the database
    // rejects, and sql throws.
    std::vector<std::string> ids;
    std::string values, pointers;
    for (int i = 0; i < n; ++i) {
      ids.push_back(new_id());
      // The separator goes before each tuple but the first, so n = 2 gives "(...), (...)".
      values += fmt::format("{}('{}', '{}', '{}', '{}', '{}', '{}', '{}', 'M', now(), '{}', '{}', '{}')",
                            i == 0 ? "" : ", ", ids.back(), project, collection, execution_id, transaction_id, new_id(),
                            function_version, admin_id, status, group);
      // Built on every pass, but sent only when `with_pointer` is set. The pointer's status is 'P'
      // whatever `status` the run itself has, and its set_on is fixed, so a test can place further
      // pointers before or after it.
      pointers += fmt::format("{}('{}', '{}', '{}', 'P', NULL, '2026-01-01 00:00:00+00', '{}', 'IM')",
                              i == 0 ? "" : ", ", new_id(), project, ids.back(), admin_id);
    }
    sql("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
        "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) VALUES {};",
        values);
    // Runs go first, since the pointers name their ids. This is a separate call on a separate
    // connection, so the runs stay if it fails.
    if (with_pointer)
      sql("INSERT INTO logical_function_run_pointers VALUES {};", pointers);
    // In the order of the tuples, so ids[i] is the i-th run inserted.
    return ids;
  }

  // A logical version of a table produced by the run (none: not produced by a run), with one
  // pointer row of the given status when given.
  std::string version(const std::string& execution_id, const std::string& transaction_id,
                      const std::optional<std::string>& producer, const std::optional<std::string>& pointer_status,
                      const std::string& table_id = new_id(),
                      const std::optional<std::string>& triggered_on = std::nullopt) const {
    // The default table_id is evaluated anew at each call, so two calls without it make versions
    // of two tables. For several versions of one table, pass the same id; only the version's id is
    // returned.
    const std::string id = new_id();
    // The two bare placeholders get their quotes from the arguments, because NULL and now() must
    // reach SQL unquoted while an id or a timestamp needs quotes.
    sql("INSERT INTO logical_table_data_versions VALUES ('{}', '{}', '{}', '{}', '{}', '{}', {}, 0, false, {}, "
        "'{}', '{}');",
        id, project, collection, execution_id, transaction_id, table_id,
        producer ? fmt::format("'{}'", *producer) : std::string("NULL"),
        triggered_on ? fmt::format("'{}'", *triggered_on) : std::string("now()"), admin_id, group);
    // This must follow the insert above, as the pointer names the version. Without a status the
    // version has no pointer at all, which differs from a pointer with no physical version.
    if (pointer_status)
      version_pointer(id, *pointer_status, std::nullopt, "2026-01-01 00:00:00+00", "IM");
    return id;
  }

  std::string version_pointer(const std::string& version_id, const std::string& status,
                              const std::optional<std::string>& physical, const std::string& set_on,
                              const std::string& reason) const {
    // Each call adds a row and leaves earlier pointers as they are; `set_on` is what places them
    // in time, so calls need not be made in that order.
    const std::string id = new_id();
    sql("INSERT INTO logical_table_data_version_pointers VALUES ('{}', '{}', '{}', '{}', {}, '{}', '{}', '{}');", id,
        project, version_id, status, physical ? fmt::format("'{}'", *physical) : std::string("NULL"), set_on, admin_id,
        reason);
    return id;
  }

  std::string run_pointer(const std::string& run_id, const std::string& status,
                          const std::optional<std::string>& attempt, const std::string& set_on,
                          const std::string& reason) const {
    // The counterpart of version_pointer for runs, with an attempt in place of the physical
    // version. The statement does not touch the run's own status column, which status_of reads.
    const std::string id = new_id();
    sql("INSERT INTO logical_function_run_pointers VALUES ('{}', '{}', '{}', '{}', {}, '{}', '{}', '{}');", id, project,
        run_id, status, attempt ? fmt::format("'{}'", *attempt) : std::string("NULL"), set_on, admin_id, reason);
    return id;
  }

  // The run reads the version.
  void input(const std::string& run_id, const std::string& version_id) const {
    // The execution and transaction are those of the reading run, not of the version read, so a
    // run can take input from another execution. An unknown run id makes row.at(0) throw
    // std::out_of_range.
    const auto row = catalog_->texts("SELECT execution_id, transaction_id FROM logical_function_runs WHERE id = $1",
                                     std::vector<database::PgParam>{run_id});
    // The three positions are 0 for every input, also when one run gets several.
    sql("INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id, "
        "logical_function_run_id, requirement_logical_table_data_version_id, requirement_input_idx, "
        "requirement_dependency_pos, requirement_version_pos) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', 0, 0, "
        "0);",
        new_id(), project, collection, row.at(0).at(0), row.at(0).at(1), run_id, version_id);
  }

  // An attempt of the run's execution and function, triggered at the given time.
  std::string attempt(const std::string& run_id, const std::string& status,
                      const std::string& triggered_on = "2026-01-01 00:00:00+00") const {
    // The function_id is read as well, so that the attempt belongs to the same function as the
    // run.
    const auto row =
        catalog_->texts("SELECT execution_id, transaction_id, function_id FROM logical_function_runs WHERE id = $1",
                        std::vector<database::PgParam>{run_id});
    const std::string id = new_id();
    // The row names no logical run. To tie the two together, pass the returned id to run_pointer.
    sql("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
        "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) VALUES ('{}', '{}', '{}', '{}', "
        "'{}', '{}', '{}', '{}', 'M', '{}', '{}');",
        id, project, collection, function_version, row.at(0).at(0), row.at(0).at(1), triggered_on, admin_id,
        row.at(0).at(2), status);
    return id;
  }

  // n attempts of the run in one statement.
  std::vector<std::string> attempts(const std::string& run_id, const std::string& status, int n) const {
    // Read once for all n attempts, as they share the run's execution, transaction and function.
    const auto row =
        catalog_->texts("SELECT execution_id, transaction_id, function_id FROM logical_function_runs WHERE id = $1",
                        std::vector<database::PgParam>{run_id});
    std::vector<std::string> ids;
    std::string values;
    for (int i = 0; i < n; ++i) {
      ids.push_back(new_id());
      // now() stands still within a statement, so these attempts all have the same trigger time,
      // unlike attempt, where the caller can set it.
      values += fmt::format("{}('{}', '{}', '{}', '{}', '{}', '{}', now(), '{}', 'M', '{}', '{}')", i == 0 ? "" : ", ",
                            ids.back(), project, collection, function_version, row.at(0).at(0), row.at(0).at(1),
                            admin_id, row.at(0).at(2), status);
    }
    // As in runs, n = 0 leaves VALUES empty and the call throws.
    sql("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
        "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) VALUES {};",
        values);
    return ids;
  }

  // A physical version the attempt writes for the table.
  std::string physical_version(const std::string& attempt_id, const std::string& table_id, const std::string& name,
                               const std::string& triggered_on = "2026-01-01 00:00:00+00") const {
    // The id must be that of an attempt, not of a logical run; otherwise no row is found and
    // row.at(0) throws.
    const auto row = catalog_->texts("SELECT execution_id, transaction_id FROM physical_function_runs WHERE id = $1",
                                     std::vector<database::PgParam>{attempt_id});
    const std::string id = new_id();
    // table_id is stored as given: use the one passed to version when both are to concern one
    // table. The table_version_id is fresh each time and not returned.
    sql("INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id, "
        "function_version_id, execution_id, transaction_id, physical_function_run_id, function_param_pos, "
        "triggered_on, base_path) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', '{}', '{}', '{}', 0, '{}', '/d');",
        id, project, collection, table_id, name, new_id(), function_version, row.at(0).at(0), row.at(0).at(1),
        attempt_id, triggered_on);
    return id;
  }

  // Nothing is read back here, since the row takes only the attempt's id and the graph's own ids.
  std::string worker(const std::string& attempt_id, const std::string& status = "RR") const {
    const std::string id = new_id();
    sql("INSERT INTO workers (id, project_id, collection_id, function_version_id, physical_function_run_id, "
        "message_status, status, worker_type, worker_enabled) VALUES ('{}', '{}', '{}', '{}', '{}', 'N', '{}', 'F', "
        "true);",
        id, project, collection, function_version, attempt_id, status);
    return id;
  }

  std::string status_of(const std::string& run_id) const { return value("logical_function_runs", "status", run_id); }

  std::string value(const std::string& table, const std::string& column, const std::string& id) const {
    const auto rows = catalog_->texts(fmt::format("SELECT {}::text FROM {} WHERE id = $1", column, table),
                                      std::vector<database::PgParam>{id});
    return rows.empty() ? std::string("<none>") : rows.at(0).at(0);
  }

  std::string project = new_id();
  // Empty until the constructor fills them.
  std::string group, collection, function_version;

private:
  // fmt checks the placeholders against the arguments at compile time. Values enter the SQL
  // unescaped, so arguments have to be plain ids, codes and timestamps without single quotes.
  template <class... A> void sql(fmt::format_string<A...> format, A&&... args) const {
    catalog_->sql(fmt::format(format, std::forward<A>(args)...));
  }

  // Not owned: the catalog must outlive the graph.
  const qx::testing::TestCatalog* catalog_;
};

} // namespace qx::testing
