// The execution, transaction and function run reads through their envelopes, on the application
// role's pools, on runs written as SQL rows: the attempt that counts for a function version in an
// execution, the pointer that decides which executions read a physical table data version, the
// projects a caller's lists show, pages in both directions with ties, chunked function reads, and
// the pages of a version's executions, which read the page's own runs, not every execution or every
// run of the version.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/database/access.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/key_sources.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/records/conversions.hpp"
#include "qx/runs/executions/execution_reads.hpp"
#include "qx/runs/function_runs/function_run_reads.hpp"
#include "qx/schema/columns.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/rows_read.hpp"
#include "qx/testing/service_catalog.hpp"

namespace run_reads_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::testing::run_async;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;

// One project's runs: a function version fv (with a second version fv2) in collection c, executions
// e1 and e2, each with one transaction and runs of fv.
struct ProjectRuns {
  std::string project, group, collection, function, fv, fv2;
  std::vector<std::string> executions, transactions;
};

class RunReads : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("run_reads");
    one_ = seed_runs("one");
    two_ = seed_runs("two");
  }

  static ProjectRuns seed_runs(const std::string& name) {
    ProjectRuns p;
    p.project = new_id();
    p.group = seed_project(catalog_, p.project, name, "/" + name);
    p.collection = seed_collection(catalog_, p.project, p.group, "sales");
    p.function = new_id();
    p.fv = new_id();
    p.fv2 = new_id();
    std::string sql;
    for (const auto& [version, defined] :
         {std::pair{p.fv, "now() - interval '2 days'"}, std::pair{p.fv2, "now() - interval '1 day'"}})
      sql += fmt::format("INSERT INTO functions (id, project_id, collection_id, name, description, decorator, "
                         "runtime_values, function_id, stage_id, stage_base_path, storage_version, bundle_id, "
                         "snippet, defined_on, defined_by_id, status, enabled) VALUES ('{}', '{}', '{}', 'load', "
                         "'d', 'T', '{{}}', '{}', '{}', '/', 'V1', '{}', 'x', {}, '{}', 'A', true);",
                         version, p.project, p.collection, p.function, new_id(), new_id(), defined, admin_id);
    // Two executions triggered at the same time, so that their order falls to their ids.
    for (int n = 0; n < 2; ++n) {
      const std::string e = new_id(), t = new_id();
      sql += fmt::format("INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, "
                         "triggered_on, triggered_by_id) VALUES ('{0}', '{1}', '{2}', '{3}', '{4}', "
                         "'2026-01-01 10:00:00+00', '{5}');"
                         "INSERT INTO transactions VALUES ('{6}', '{1}', '{2}', '{0}', 'F', 'k', "
                         "'2026-01-01 10:00:00+00', '{5}', '{7}');",
                         e, p.project, p.collection, p.fv, p.function, admin_id, t, p.group);
      p.executions.push_back(e);
      p.transactions.push_back(t);
    }
    catalog_.sql(sql);
    return p;
  }

  // The statement that writes the logical run `id` of the version in the execution's transaction,
  // triggered at `triggered_on` (an SQL time). An execution holds one run per function, so each run is
  // given a function of its own.
  static std::string run_row(const std::string& id, const ProjectRuns& p, const std::string& execution,
                             const std::string& transaction, const std::string& version,
                             const std::string& triggered_on) {
    return fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, "
                       "transaction_id, function_id, function_version_id, trigger, triggered_on, triggered_by_id, "
                       "status, group_id) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', 'M', {}, '{}', 'S', '{}');",
                       id, p.project, p.collection, execution, transaction, new_id(), version, triggered_on, admin_id,
                       p.group);
  }

  // `seconds` after 09:00 on the day of the seeded executions, as an SQL time.
  static std::string nine_plus(int seconds) {
    return fmt::format("'2026-01-01 09:00:00+00'::timestamptz + interval '{} seconds'", seconds);
  }

  // A logical run of the version in the execution, triggered at the time; its id.
  static std::string add_run(const ProjectRuns& p, int execution, const std::string& version,
                             const std::string& triggered_on) {
    const std::string r = new_id();
    catalog_.sql(run_row(r, p, p.executions[execution], p.transactions[execution], version, "'" + triggered_on + "'"));
    return r;
  }

  // An attempt of the run's execution that ran the version, in the status; its id.
  static std::string add_attempt(const ProjectRuns& p, int execution, const std::string& version,
                                 std::string_view status) {
    const std::string a = new_id();
    catalog_.sql(fmt::format(
        "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id, "
        "transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) VALUES ('{}', '{}', '{}', "
        "'{}', '{}', '{}', now(), '{}', 'M', '{}', '{}')",
        a, p.project, p.collection, version, p.executions[execution], p.transactions[execution], admin_id, p.function,
        status));
    return a;
  }

  static void point(const ProjectRuns& p, const std::string& run, std::string_view status,
                    const std::optional<std::string>& attempt, const std::string& set_on) {
    catalog_.sql(fmt::format("INSERT INTO logical_function_run_pointers VALUES ('{}', '{}', '{}', '{}', {}, '{}', "
                             "'{}', 'RR')",
                             new_id(), p.project, run, status, attempt ? "'" + *attempt + "'" : "NULL", set_on,
                             admin_id));
  }

  template <class Service, class Make>
  static Result<typename Service::Response> call(Make make, typename Service::Request request) {
    // Held in an optional: some answers have no empty value to start from.
    auto out = run_async([&]() -> asio::awaitable<std::optional<Result<typename Service::Response>>> {
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      Service service = make(pool, rbac);
      co_return co_await service.call(std::move(request));
    });
    return std::move(*out);
  }

  static Result<qx::records::PhysicalFunctionRun> bound(const std::string& version, const std::string& execution) {
    records::ReadRequest<records::FunctionVersionExecution> request{
        records::RequestContext::for_internal(),
        {FunctionVersionId::parse(version).value(), ExecutionId::parse(execution).value()}};
    auto out = call<qx::runs::FunctionVersionExecutionReadService>(
        [](auto pool, auto) { return qx::runs::function_version_execution_read_service(pool); }, std::move(request));
    if (!out)
      return std::unexpected(std::move(out).error());
    return std::move(out->data);
  }

  // The list's parameters for the page after `page`, or the one before it, from its cursors.
  static ListParams after(ListParams params, const auto& page) {
    params.next = page.next;
    params.pagination_id = page.next_pagination_id;
    return params;
  }
  static ListParams before(ListParams params, const auto& page) {
    params.previous = page.previous;
    params.pagination_id = page.previous_pagination_id;
    return params;
  }

  static std::vector<std::string> ids_of(const auto& page) {
    std::vector<std::string> out;
    for (const auto& item : page.data)
      out.push_back(std::string(item.id.text()));
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline ProjectRuns one_, two_;
};

TEST_F(RunReads, TheAttemptThatCountsFollowsTheLatestRunsCurrentPointer) {
  const ProjectRuns& p = one_;
  const std::string early = add_run(p, 0, p.fv, "2026-01-01 10:00:00+00");
  const std::string late = add_run(p, 0, p.fv, "2026-01-01 11:00:00+00");
  const std::string first = add_attempt(p, 0, p.fv, "F"), replay = add_attempt(p, 0, p.fv2, "D");
  const std::string other = add_attempt(p, 0, p.fv, "D");
  point(p, early, "B", other, "2026-01-01 10:00:00+00");

  // The later run counts; while its pointer is pending, voided or bound to nothing, no attempt does.
  const std::string unbound = "LFR " + late + " has no currently-bound physical function run";
  struct Case {
    std::string status;
    std::optional<std::string> attempt;
  };
  int second = 0;
  for (const Case& c : {Case{"", std::nullopt}, Case{"P", std::nullopt}, Case{"V", first}, Case{"B", std::nullopt}}) {
    if (!c.status.empty())
      point(p, late, c.status, c.attempt, fmt::format("2026-01-01 11:00:0{}+00", ++second));
    auto none = bound(p.fv, p.executions[0]);
    ASSERT_FALSE(none) << c.status;
    EXPECT_EQ(none.error().message(), unbound) << c.status;
    EXPECT_EQ(none.error().code(), "qx_services::function_run::layers::40") << c.status;
    EXPECT_EQ(none.error().api_error(), qx::ApiError::NotFound) << c.status;
  }
  point(p, late, "B", first, "2026-01-01 11:00:05+00");
  auto got = bound(p.fv, p.executions[0]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id.text(), first);
  EXPECT_EQ(code(got->status), "F");
  // Redirected to a replay attempt: its own version and status.
  point(p, late, "B", replay, "2026-01-01 11:00:06+00");
  got = bound(p.fv, p.executions[0]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id.text(), replay);
  EXPECT_EQ(got->function_version_id.text(), p.fv2);
  EXPECT_FALSE(got->started_on);
  EXPECT_NE(dxo::to_json_text(*got).find(R"("started_on":null,"ended_on":null)"), std::string::npos);

  // No logical run of the version in the execution; no execution at all.
  auto no_run = bound(p.fv2, p.executions[1]);
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error().code(), "SqlError::1001");
  EXPECT_NE(no_run.error().message().find("Logical Function Run"), std::string::npos) << no_run.error().message();
  auto no_execution = bound(p.fv, new_id());
  ASSERT_FALSE(no_execution);
  EXPECT_NE(no_execution.error().message().find("Execution"), std::string::npos) << no_execution.error().message();
}

TEST_F(RunReads, AnExecutionReadsAPhysicalVersionThroughItsLogicalVersionsNewestPointer) {
  const ProjectRuns& p = two_;
  const std::string reader = add_run(p, 1, p.fv, "2026-01-01 12:00:00+00");
  const std::string d = new_id(), table = new_id(), v1 = new_id(), v2 = new_id();
  const std::string writer = add_attempt(p, 0, p.fv, "D");
  std::string sql;
  for (const std::string& v : {v1, v2})
    sql += fmt::format("INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, "
                       "table_version_id, function_version_id, execution_id, transaction_id, "
                       "physical_function_run_id, function_param_pos, triggered_on, base_path) VALUES ('{}', '{}', "
                       "'{}', '{}', 'out', '{}', '{}', '{}', '{}', '{}', 0, now(), '/d');",
                       v, p.project, p.collection, table, new_id(), p.fv, p.executions[0], p.transactions[0], writer);
  sql +=
      fmt::format("INSERT INTO logical_table_data_versions VALUES ('{}', '{}', '{}', '{}', '{}', '{}', NULL, 0, "
                  "false, now(), '{}', '{}');"
                  "INSERT INTO logical_function_run_inputs VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', 0, 0, 0);",
                  d, p.project, p.collection, p.executions[0], p.transactions[0], table, admin_id, p.group, new_id(),
                  p.project, p.collection, p.executions[1], p.transactions[1], reader, d);
  // Two pointers set at the same time: the greater id counts.
  const std::string low = "0" + std::string(25, '1'), high = "0" + std::string(24, '2') + "0";
  sql += fmt::format("INSERT INTO logical_table_data_version_pointers VALUES ('{}', '{}', '{}', 'B', '{}', "
                     "'2026-01-01 10:00:00+00', '{}', 'IM'), ('{}', '{}', '{}', 'B', '{}', '2026-01-01 10:00:00+00', "
                     "'{}', 'RR');",
                     low, p.project, d, v1, admin_id, high, p.project, d, v2, admin_id);
  catalog_.sql(sql);

  const auto admin = session_of(UserId::parse(admin_id).value());
  auto list = [&](const std::string& version) {
    records::ListRequest<records::PhysicalTableDataVersionParam> request{
        admin, {PhysicalTableDataVersionId::parse(version).value()}, {}};
    return call<qx::runs::ExecutionListByTableDataVersionService>(
        qx::runs::execution_list_by_table_data_version_service, std::move(request));
  };
  auto by_v2 = list(v2);
  ASSERT_TRUE(by_v2) << by_v2.error().message();
  EXPECT_EQ(ids_of(by_v2->data), std::vector<std::string>{p.executions[1]});
  auto by_v1 = list(v1);
  ASSERT_TRUE(by_v1) << by_v1.error().message();
  EXPECT_TRUE(by_v1->data.data.empty());
  auto missing = list(new_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "SqlError::1001");
  EXPECT_NE(missing.error().message().find("Physical Table Data Version"), std::string::npos);
}

TEST_F(RunReads, ListsShowTheCallersProjectsAndPageBothWaysThroughTies) {
  const auto admin = session_of(UserId::parse(admin_id).value());
  struct Case {
    std::string caller;
    qx::records::RequestContext context;
    std::vector<std::string> projects;
  };
  const std::vector<Case> cases{
      {"administrator", admin, {one_.project, two_.project}},
      {"viewer of one", session_of(seed_user(catalog_, "view_project", one_.project)), {one_.project}},
      {"user without grants", session_of(seed_user(catalog_)), {}},
  };
  for (const Case& c : cases) {
    auto executions = call<qx::runs::ExecutionListService>(qx::runs::execution_list_service,
                                                           records::ListRequest<>{c.context, {}, {}});
    ASSERT_TRUE(executions) << c.caller << ": " << executions.error().message();
    auto transactions = call<qx::runs::TransactionListService>(qx::runs::transaction_list_service,
                                                               records::ListRequest<>{c.context, {}, {}});
    ASSERT_TRUE(transactions) << c.caller << ": " << transactions.error().message();
    std::vector<std::string> expected_executions, expected_transactions, seen_executions, seen_transactions;
    for (const auto& e : executions->data.data)
      seen_executions.push_back(e.project_id.to_text());
    for (const auto& t : transactions->data.data)
      seen_transactions.push_back(t.project_id.to_text());
    for (const std::string& project : seen_executions)
      EXPECT_NE(std::find(c.projects.begin(), c.projects.end(), project), c.projects.end()) << c.caller;
    for (const std::string& project : seen_transactions)
      EXPECT_NE(std::find(c.projects.begin(), c.projects.end(), project), c.projects.end()) << c.caller;
    EXPECT_EQ(seen_executions.size(), 2 * c.projects.size()) << c.caller;
    EXPECT_EQ(seen_transactions.size(), 2 * c.projects.size()) << c.caller;
  }

  // Both projects' transactions share one trigger time: ordered by it descending, ties fall to the
  // id descending, one page at a time forwards and back.
  std::vector<std::string> all = {one_.transactions[0], one_.transactions[1], two_.transactions[0],
                                  two_.transactions[1]};
  std::sort(all.rbegin(), all.rend());
  auto page = [&](ListParams params) {
    params.len = 2;
    params.order_by = "triggered_on-";
    auto out = call<qx::runs::TransactionListService>(qx::runs::transaction_list_service,
                                                      records::ListRequest<>{admin, {}, std::move(params)});
    EXPECT_TRUE(out) << out.error().message();
    return std::move(out->data);
  };
  auto first = page({});
  EXPECT_EQ(ids_of(first), std::vector<std::string>(all.begin(), all.begin() + 2));
  ASSERT_TRUE(first.next);
  EXPECT_FALSE(first.previous);
  auto second = page(after({}, first));
  EXPECT_EQ(ids_of(second), std::vector<std::string>(all.begin() + 2, all.end()));
  EXPECT_FALSE(second.next);
  ASSERT_TRUE(second.previous);
  auto back = page(before({}, second));
  EXPECT_EQ(ids_of(back), std::vector<std::string>(all.begin(), all.begin() + 2));
  EXPECT_FALSE(back.previous);
}

TEST_F(RunReads, DetailsReadTheRunsFunctionVersionsInChunksOfAHundred) {
  const ProjectRuns& p = one_;
  // 149 runs of fv and one of fv2 in the second execution (each of a function of its own): the
  // versions fall into two chunks.
  std::string sql;
  for (int n = 0; n < 150; ++n)
    sql += run_row(new_id(), p, p.executions[1], p.transactions[1], n == 0 ? p.fv2 : p.fv, nine_plus(n));
  catalog_.sql(sql);
  auto read = [&](const qx::records::RequestContext& caller, const std::string& execution) {
    return call<qx::runs::ExecutionDetailsService>(
        qx::runs::execution_details_service,
        records::ReadRequest<records::ExecutionParam>{caller, {ExecutionId::parse(execution).value()}});
  };
  const auto viewer = session_of(seed_user(catalog_, "view_project", p.project));
  auto details = read(viewer, p.executions[1]);
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->data.execution.id.text(), p.executions[1]);
  // Newest runs first: the first chunk holds only fv, the second fv and the earliest run's fv2,
  // the greater version id first.
  std::vector<std::string> versions;
  for (const auto& f : details->data.functions)
    versions.push_back(std::string(f.id.text()));
  std::vector<std::string> expected = {p.fv, std::max(p.fv, p.fv2), std::min(p.fv, p.fv2)};
  EXPECT_EQ(versions, expected);

  auto forbidden = read(session_of(seed_user(catalog_, "view_project", two_.project)), p.executions[1]);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().code(), "RbacError::3000");
  auto missing = read(session_of(seed_user(catalog_)), new_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "SqlError::1001");
}

TEST_F(RunReads, DetailsChunkTheRunsOfEveryTransactionNewestTriggeredFirst) {
  // An execution of two transactions whose 120 runs alternate between them and are written in an
  // order of their own: the 20 oldest run fv2, the others fv. Newest first, the first chunk of a
  // hundred holds only fv and the second only fv2; runs read oldest first, transaction by transaction
  // or in the order they were written would mix them.
  const ProjectRuns p = seed_runs("chunks");
  const std::string second = new_id();
  std::string sql = fmt::format("INSERT INTO transactions VALUES ('{}', '{}', '{}', '{}', 'F', 'k2', "
                                "'2026-01-01 10:00:00+00', '{}', '{}');",
                                second, p.project, p.collection, p.executions[0], admin_id, p.group);
  for (int n = 0; n < 120; ++n) {
    const int k = (n * 37) % 120; // every run once, not in trigger order
    sql += run_row(new_id(), p, p.executions[0], k % 2 == 0 ? p.transactions[0] : second, k < 20 ? p.fv2 : p.fv,
                   nine_plus(k));
  }
  catalog_.sql(sql);
  const auto viewer = session_of(seed_user(catalog_, "view_project", p.project));
  const struct {
    std::string execution;
    std::vector<std::string> versions;
  } cases[] = {{p.executions[0], {p.fv, p.fv2}}, {p.executions[1], {}}};
  for (const auto& c : cases) {
    auto details = call<qx::runs::ExecutionDetailsService>(
        qx::runs::execution_details_service,
        records::ReadRequest<records::ExecutionParam>{viewer, {ExecutionId::parse(c.execution).value()}});
    ASSERT_TRUE(details) << details.error().message();
    std::vector<std::string> versions;
    for (const auto& f : details->data.functions)
      versions.push_back(std::string(f.id.text()));
    EXPECT_EQ(versions, c.versions) << c.execution;
  }
}

// The details' functions against the reads they stand for, written out here: the execution's runs
// newest first, then for each hundred of their versions (repeats kept) the functions whose id is one
// of them, the greatest id first. 230 runs of four versions, not in version order: the versions of
// every chunk mix and each falls in all three chunks.
TEST_F(RunReads, DetailsAnswerTheFunctionsOfTheRunsVersionsReadAHundredAtATime) {
  const ProjectRuns p = seed_runs("reference");
  std::vector<std::string> versions = {p.fv, p.fv2};
  std::string sql;
  for (int n = 0; n < 2; ++n) {
    versions.push_back(new_id());
    sql += fmt::format("INSERT INTO functions (id, project_id, collection_id, name, description, decorator, "
                       "runtime_values, function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, "
                       "defined_on, defined_by_id, status, enabled) VALUES ('{}', '{}', '{}', 'load', 'd{}', 'T', "
                       "'{{}}', '{}', '{}', '/', 'V1', '{}', 'x', now(), '{}', 'A', true);",
                       versions.back(), p.project, p.collection, n, p.function, new_id(), new_id(), admin_id);
  }
  for (int n = 0; n < 230; ++n)
    sql += run_row(new_id(), p, p.executions[0], p.transactions[0],
                   versions[static_cast<std::size_t>((n * 7 + n / 3) % 4)], nine_plus((n * 53) % 230));
  catalog_.sql(sql);

  auto reference = run_async([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto c = co_await catalog_.connect();
    Db db(*c);
    const qx::objects::SqlStatement runs{
        "SELECT id, project_id, collection_id, execution_id, transaction_id, function_id, function_version_id, "
        "trigger, triggered_on, triggered_by_id, status, group_id FROM logical_function_runs "
        "WHERE execution_id = $1 ORDER BY triggered_on DESC",
        {SqlValue(p.executions[0])}};
    QX_CO_TRY(auto run_rows,
              co_await qx::database::fetch_all_of<records::LogicalFunctionRunDB>(db, "Logical Function Run", runs));
    std::vector<std::string> out;
    for (std::size_t start = 0; start < run_rows.size(); start += 100) {
      qx::objects::SqlStatement chunk{
          "SELECT id, collection_id, name, description, decorator, connector, connection, runtime_values, "
          "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
          "defined_by_id, status, enabled, collection, group_id, defined_by FROM functions__with_names WHERE ",
          {}};
      for (std::size_t i = start; i < std::min(run_rows.size(), start + 100); ++i) {
        chunk.params.push_back(SqlValue(std::string(run_rows[i].function_version_id.text())));
        chunk.text += fmt::format("{}id = ${}", i == start ? "" : " OR ", chunk.params.size());
      }
      chunk.text += " ORDER BY id DESC";
      QX_CO_TRY(auto rows, co_await qx::database::fetch_all_of<records::FunctionDBWithNames>(db, "Function", chunk));
      for (const auto& row : rows) {
        QX_CO_TRY(auto function, records::function_from_row(row).build());
        out.push_back(qx::objects::dxo::to_json_text(function));
      }
    }
    co_return out;
  });
  ASSERT_TRUE(reference) << reference.error().message();

  const auto viewer = session_of(seed_user(catalog_, "view_project", p.project));
  auto details = call<qx::runs::ExecutionDetailsService>(
      qx::runs::execution_details_service,
      records::ReadRequest<records::ExecutionParam>{viewer, {ExecutionId::parse(p.executions[0]).value()}});
  ASSERT_TRUE(details) << details.error().message();
  std::vector<std::string> answered;
  for (const auto& f : details->data.functions)
    answered.push_back(qx::objects::dxo::to_json_text(f));
  EXPECT_EQ(reference->size(), 12U); // four versions in each of three chunks
  EXPECT_EQ(answered, *reference);
}

// A catalog of 3,000 executions, and in the newest one (by id) a run of a version, an attempt that ran
// another version as its patch and an input that reads a table data version. A page of the executions
// of each version finds its one execution from the version's runs, attempts or readers: it does not
// walk every execution before it in the list's order, nor read every input of the catalog (a version
// whose runs are the newest cost the whole catalog, 13 ms at 10,000 executions).
class GrowingExecutions : public RunReads {
protected:
  static constexpr int filler = 3000;
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("growing_executions");
    one_ = seed_runs("one");
    const ProjectRuns& p = one_;
    catalog_.sql(fmt::format(
        "INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on, "
        "triggered_by_id) SELECT format('ep20260101-%s', lpad(n::text, 10, '0')), '{0}', '{1}', '{2}', '{3}', "
        "'2026-01-01 10:00:00+00', '{4}' FROM generate_series(1, {5}) AS n;",
        p.project, p.collection, p.fv, p.function, admin_id, filler));
  }

  // The filler execution with the number, as the catalog names them.
  static std::string filler_execution(int n) { return fmt::format("ep20260101-{:010}", n); }

  struct PageReads {
    std::size_t rows = 0;
    std::int64_t executions = 0, runs = 0, inputs = 0;
  };
  // The rows a version list's page statement reads of the executions, the runs and the inputs, as the
  // lists write it, in a transaction of its own narrowed to the project as the lists narrow theirs, on
  // the generic plan the lists keep.
  static PageReads page_reads(const std::string& project, const ListQueryParams::NarrowWriter& narrow,
                              const ListParams& params) {
    constexpr auto view = qx::queries::relation<records::ExecutionDBWithStatus, ExecutionWithStatusColumns>();
    auto read = run_async([&]() -> asio::awaitable<Result<PageReads>> {
      auto conn = co_await catalog_.connect();
      Db db(*conn);
      const std::string begin = fmt::format("BEGIN; SET LOCAL plan_cache_mode = force_generic_plan; "
                                            "SELECT set_config('app.project_id', '{}', true)",
                                            project);
      (void)(co_await conn->execute_script(begin)).value();
      QX_CO_TRY(auto query, ListQueryParams::build(params, execution_list_definition));
      const SqlStatement page = query.select_keyed(execution_key_sources(), view.columns, {}, &narrow);
      QX_CO_TRY(auto rows, co_await qx::database::rows_of(db, view.entity, page));
      PageReads out;
      out.rows = rows.rows();
      constexpr auto reads = qx::testing::RowsRead::ScannedOrFetched;
      out.executions = co_await qx::testing::rows_read_in_transaction(db, "executions", reads);
      out.runs = co_await qx::testing::rows_read_in_transaction(db, "logical_function_runs", reads);
      out.inputs = co_await qx::testing::rows_read_in_transaction(db, "logical_function_run_inputs", reads);
      (void)(co_await conn->execute_script("ROLLBACK")).value();
      co_return out;
    });
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : PageReads{};
  }
};

TEST_F(GrowingExecutions, AVersionsPageReadsTheVersionsOwnExecutions) {
  const ProjectRuns& p = one_;
  const std::string newest = "ep20261231-0000000001", tx = new_id(), run = new_id(), reader = new_id();
  const std::string patch = new_id(), logical = new_id(), physical = new_id(), table = new_id();
  const std::string other = new_id();
  std::string sql = fmt::format(
      "INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on, "
      "triggered_by_id) VALUES ('{6}', '{0}', '{1}', '{2}', '{3}', '2026-01-01 10:00:00+00', '{4}');"
      "INSERT INTO transactions VALUES ('{7}', '{0}', '{1}', '{6}', 'F', 'k', '2026-01-01 10:00:00+00', '{4}', '{8}');",
      p.project, p.collection, p.fv, p.function, admin_id, filler, newest, tx, p.group);
  sql += fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
                     "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) "
                     "VALUES ('{0}', '{1}', '{2}', '{3}', '{4}', '{5}', '{6}', 'M', now(), '{7}', 'S', '{8}'), "
                     "('{9}', '{1}', '{2}', '{3}', '{4}', '{10}', '{6}', 'M', now(), '{7}', 'S', '{8}');",
                     run, p.project, p.collection, newest, tx, new_id(), p.fv2, admin_id, p.group, reader, new_id());
  // The reader reads the data version once, and another logical version as many times as there are
  // other executions.
  sql += fmt::format(
      "INSERT INTO function_patches VALUES ('{4}', '{1}', '{3}', '{8}', '{2}', 'z', '{19}', '{{}}', '', now(), "
      "'{7}', 'A');"
      "INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
      "function_version_patch_id, execution_id, transaction_id, triggered_on, triggered_by_id, trigger, function_id, "
      "status) VALUES ('{0}', '{1}', '{2}', '{3}', '{4}', '{5}', '{6}', now(), '{7}', 'M', '{8}', 'D');"
      "INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id, "
      "function_version_id, execution_id, transaction_id, physical_function_run_id, function_param_pos, "
      "triggered_on, base_path) VALUES ('{9}', '{1}', '{2}', '{10}', 'out', '{11}', '{3}', '{5}', '{6}', '{0}', 0, "
      "now(), '/d');"
      "INSERT INTO logical_table_data_versions VALUES ('{12}', '{1}', '{2}', '{5}', '{6}', '{10}', NULL, 0, false, "
      "now(), '{7}', '{13}'), ('{17}', '{1}', '{2}', '{5}', '{6}', '{10}', NULL, 0, false, now(), '{7}', '{13}');"
      "INSERT INTO logical_function_run_inputs VALUES ('{14}', '{1}', '{2}', '{5}', '{6}', '{15}', '{12}', 0, 0, 0);"
      "INSERT INTO logical_function_run_inputs SELECT format('0%s8', lpad(n::text, 24, '0')), '{1}', '{2}', '{5}', "
      "'{6}', '{15}', '{17}', 1, 0, n FROM generate_series(1, {18}) AS n;"
      "INSERT INTO logical_table_data_version_pointers VALUES ('{16}', '{1}', '{12}', 'B', '{9}', now(), '{7}', 'IM');"
      "ANALYZE executions; ANALYZE logical_function_runs; ANALYZE physical_function_runs; "
      "ANALYZE logical_function_run_inputs; ANALYZE logical_table_data_version_pointers;",
      new_id(), p.project, p.collection, p.fv, patch, newest, tx, admin_id, p.function, physical, table, new_id(),
      logical, p.group, new_id(), reader, new_id(), other, filler, new_id());
  // A second attempt of the execution that ran the patch: the execution is still listed once.
  sql += fmt::format("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                     "function_version_patch_id, execution_id, transaction_id, triggered_on, triggered_by_id, "
                     "trigger, function_id, status) SELECT '{}', project_id, collection_id, function_version_id, "
                     "function_version_patch_id, execution_id, transaction_id, triggered_on, triggered_by_id, "
                     "trigger, function_id, 'E' FROM physical_function_runs WHERE id = '{}';",
                     new_id(), physical);
  catalog_.sql(sql);

  const auto admin = session_of(UserId::parse(admin_id).value());
  auto by_version = [&](const std::string& version) {
    return call<qx::runs::ExecutionListByFunctionVersionService>(
        qx::runs::execution_list_by_function_version_service,
        records::ListRequest<records::FunctionVersionIdParam>{admin, {FunctionVersionId::parse(version).value()}, {}});
  };
  for (const std::string& version : {p.fv2, patch}) {
    auto page = by_version(version);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->data), std::vector<std::string>{newest}) << version;
  }
  auto reading = call<qx::runs::ExecutionListByTableDataVersionService>(
      qx::runs::execution_list_by_table_data_version_service,
      records::ListRequest<records::PhysicalTableDataVersionParam>{
          admin, {PhysicalTableDataVersionId::parse(physical).value()}, {}});
  ASSERT_TRUE(reading) << reading.error().message();
  EXPECT_EQ(ids_of(reading->data), std::vector<std::string>{newest});

  // The rows each page statement reads.
  using Narrow = ListQueryParams::NarrowWriter;
  const struct {
    std::string name;
    Narrow narrow;
  } cases[] = {
      {"executions of a version", qx::queries::executions_of_function_version(FunctionVersionId::parse(p.fv2).value())},
      {"executions of a patch", qx::queries::executions_of_function_version(FunctionVersionId::parse(patch).value())},
      {"executions reading a data version",
       qx::queries::executions_reading_table_data_version(PhysicalTableDataVersionId::parse(physical).value())},
  };
  for (const auto& c : cases) {
    const PageReads read = page_reads(p.project, c.narrow, ListParams{});
    EXPECT_EQ(read.rows, 1u) << c.name;
    EXPECT_LT(read.executions, 100) << c.name;
    EXPECT_LT(read.inputs, 100) << c.name;
  }
}

// A version with a run in each of the 3,000 executions: a page of its executions reads the page's
// runs and executions, not every run of the version (the version's runs were read whole and sorted
// by execution for every page, 30 ms for 10,000), and the pages are those of the list's order
// wherever the cursor stands.
TEST_F(GrowingExecutions, AVersionsPageReadsThePageNotEveryExecutionOfTheVersion) {
  const ProjectRuns& p = one_;
  const std::string tx = new_id();
  catalog_.sql(fmt::format(
      "INSERT INTO transactions VALUES ('{0}', '{1}', '{2}', '{3}', 'F', 'k', '2026-01-01 10:00:00+00', '{4}', "
      "'{5}');"
      "INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id, "
      "function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) SELECT format('1%s4', "
      "lpad(n::text, 24, '0')), '{1}', '{2}', format('ep20260101-%s', lpad(n::text, 10, '0')), '{0}', '{6}', "
      "'{7}', 'M', '2026-01-01 10:00:00+00', '{4}', 'C', '{5}' FROM generate_series(1, {8}) AS n;"
      "ANALYZE logical_function_runs; ANALYZE executions;",
      tx, p.project, p.collection, filler_execution(1), admin_id, p.group, p.function, p.fv, filler));
  std::vector<std::string> ascending;
  for (int n = 1; n <= filler; ++n)
    ascending.push_back(filler_execution(n));
  const std::vector<std::string> descending(ascending.rbegin(), ascending.rend());

  const auto admin = session_of(UserId::parse(admin_id).value());
  auto page = [&](ListParams params) {
    auto out = call<qx::runs::ExecutionListByFunctionVersionService>(
        qx::runs::execution_list_by_function_version_service,
        records::ListRequest<records::FunctionVersionIdParam>{
            admin, {FunctionVersionId::parse(p.fv).value()}, std::move(params)});
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::move(out->data) : ListResponse<records::Execution>{};
  };
  auto slice = [](const std::vector<std::string>& all, int from, int count) {
    return std::vector<std::string>(all.begin() + from, all.begin() + from + count);
  };
  for (const std::optional<std::string>& order :
       {std::optional<std::string>{}, std::optional<std::string>{"id-"}, std::optional<std::string>{"triggered_on-"}}) {
    const std::vector<std::string>& all = order ? descending : ascending;
    const std::string label = order.value_or("natural");
    ListParams first_params;
    first_params.order_by = order;
    auto first = page(first_params);
    EXPECT_EQ(ids_of(first), slice(all, 0, 50)) << label;
    ASSERT_TRUE(first.next) << label;
    auto second = page(after(first_params, first));
    EXPECT_EQ(ids_of(second), slice(all, 50, 50)) << label;
    ASSERT_TRUE(second.previous) << label;
    EXPECT_EQ(ids_of(page(before(first_params, second))), slice(all, 0, 50)) << label;
  }

  // The first page, and one deep in the list, in the natural order.
  const ListQueryParams::NarrowWriter narrow =
      qx::queries::executions_of_function_version(FunctionVersionId::parse(p.fv).value());
  ListParams deep;
  deep.next = filler_execution(2000);
  deep.pagination_id = filler_execution(2000);
  for (const ListParams& params : {ListParams{}, deep}) {
    const PageReads read = page_reads(p.project, narrow, params);
    // Each of the page's runs is read, and read again to find that it is its execution's first.
    EXPECT_EQ(read.rows, 51u) << params.next.value_or("first page");
    EXPECT_LT(read.runs, 300) << params.next.value_or("first page");
    EXPECT_LT(read.executions, 200) << params.next.value_or("first page");
  }
}

} // namespace run_reads_test
