// The worker list through its envelope on the application role's pools: what each caller sees, the
// worker record's JSON form, filters, refused list parameters and keyset paging both ways; and the
// log request built from a worker's row.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/runs/workers/worker_services.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/service_catalog.hpp"

namespace workers_list_test {

namespace records = qx::records;

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::testing::run_async;

// Ids that sort in the order they were made.
std::string ordered_worker_id(int n) { return fmt::format("0{:09d}{}", n, new_id().substr(10)); }

// The suite shares one seeded catalog, and its tests only read from it, so they can run in any
// order. A new test that adds or changes workers would break the exact number lists the others
// expect. Tests refer to workers by number, not by id, because the ids are made afresh on each
// run.
class WorkersList : public ::testing::Test {
protected:
  // Builds the shared data from the outside in: projects, then a collection and a function version
  // in each, then workers that point at all three, then the users. The result of WorkerId::init is
  // dropped here and in the WorkerLogQuery test, so neither relies on being the first to call it.
  static void SetUpTestSuite() {
    (void)WorkerId::init(std::nullopt);
    catalog_ = qx::testing::TestCatalog::installed("workers_list");
    project_ = new_id();
    other_project_ = new_id();
    const std::string group = seed_project(catalog_, project_, "one", "/p1");
    const std::string other_group = seed_project(catalog_, other_project_, "two", "/p2");
    const std::string sales = seed_collection(catalog_, project_, group, "sales");
    const std::string stock = seed_collection(catalog_, other_project_, other_group, "stock");
    const std::string version = seed_version(project_, sales, "load");
    const std::string other_version = seed_version(other_project_, stock, "count");
    // Workers 1..5 in the first project, 6 in the other; 2 has started, 4 has ended.
    struct Seed {
      const std::string* project;
      const std::string* collection;
      const std::string* version;
      const char* type;
      const char* status;
      const char* started;
      const char* ended;
    };
    // The position in this array fixes a worker's number: entry 0 is worker 1 and entry 5 is
    // worker 6. The types, statuses and dates are spread so that each filter case picks a
    // different subset. Changing a row means recomputing the expected lists in the filter and
    // paging tests.
    const Seed seeds[] = {
        {&project_, &sales, &version, "F", "S", "NULL", "NULL"},
        {&project_, &sales, &version, "CT", "R", "now()", "NULL"},
        {&project_, &sales, &version, "ST", "SP", "NULL", "NULL"},
        {&project_, &sales, &version, "F", "D", "now()", "now()"},
        {&project_, &sales, &version, "CT", "SP", "NULL", "NULL"},
        {&other_project_, &stock, &other_version, "F", "E", "NULL", "NULL"},
    };
    std::string statements;
    // The ids must sort in seed order, because lists without an order come back by id. Number 1
    // gives the prefix 0000000001 and number 2 gives 0000000002, each followed by the tail of a
    // fresh id. The loop bound has to match the length of seeds.
    for (int i = 0; i < 6; ++i) {
      const Seed& s = seeds[i];
      ids_.push_back(ordered_worker_id(i + 1));
      // The start and end placeholders stand outside quotes so that now() and NULL reach the
      // database as SQL expressions. Quoted, NULL would be a text value and not a missing date.
      // The statements are gathered into one string and sent in a single call after the loop.
      statements +=
          fmt::format("INSERT INTO workers (id, project_id, collection_id, function_version_id, "
                      "message_status, started_on, ended_on, status, worker_type, worker_enabled) VALUES "
                      "('{}', '{}', '{}', '{}', 'N', {}, {}, '{}', '{}', true);",
                      ids_.back(), *s.project, *s.collection, *s.version, s.started, s.ended, s.status, s.type);
    }
    catalog_.sql(statements);
    // The viewer gets view_project on the first project only, and the stranger gets no permission
    // at all. Neither can therefore see worker 6.
    viewer_ = session_of(seed_user(catalog_, "view_project", project_));
    stranger_ = session_of(seed_user(catalog_));
  }

  // Writes the function row directly, giving only the columns the insert needs, and returns its id
  // for the workers' function_version_id. The name matters to the tests, since the list shows it
  // as the worker's function and filters on it. The doubled braces are fmt's escape and put an
  // empty JSON object into runtime_values.
  static std::string seed_version(const std::string& project, const std::string& collection, const char* name) {
    const std::string id = new_id();
    catalog_.sql(fmt::format(
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{}', '{}', '{}', '{}', '', 'T', '{{}}', '{}', '{}', '/', 'V1', '{}', 'x', now(), "
        "'{}', 'A', true);",
        id, project, collection, name, new_id(), new_id(), new_id(), admin_id));
    return id;
  }

  // Each call opens a pool and builds the permission source and the service anew, so nothing held
  // by a service carries over from one list to the next. The parameters are taken by value and
  // then moved into the request, which leaves the caller's copy intact; the paging tests rely on
  // this when they reuse theirs.
  static Result<qx::runs::WorkerListService::Response> list(const records::RequestContext& context, ListParams params) {
    return run_async([&]() -> asio::awaitable<Result<qx::runs::WorkerListService::Response>> {
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      auto service = qx::runs::worker_list_service(pool, rbac);
      // Named before the await: g++ 12 destroys a braced temporary inside a co_await twice.
      records::ListRequest<> request{context, {}, std::move(params)};
      co_return co_await service.call(std::move(request));
    });
  }

  static records::RequestContext admin() { return session_of(UserId::parse(admin_id).value()); }

  static ListParams with_filter(std::vector<std::string> filter) {
    ListParams params;
    params.filter = std::move(filter);
    return params;
  }

  // The seeded workers' numbers (1-based) in list order.
  static std::vector<int> numbers_of(const qx::runs::WorkerListService::Response& response) {
    // Ids are compared in the text form WorkerId gives after parsing, so the result does not
    // depend on that form being equal to the stored string. The outer loop follows the response,
    // which keeps the list's order in the result. A worker that was not seeded here adds no
    // number.
    std::vector<int> out;
    for (const qx::runs::Worker& worker : response.data.data)
      for (std::size_t i = 0; i < ids_.size(); ++i)
        if (worker.id.text() == WorkerId::parse(ids_[i]).value().text())
          out.push_back(static_cast<int>(i) + 1);
    return out;
  }

  // These are static because SetUpTestSuite fills them once, before any test object exists. The
  // sessions are optional because they can only be made after the users are seeded; tests
  // dereference them without a check, which holds once setup has finished.
  static inline qx::testing::TestCatalog catalog_;
  static inline std::string project_, other_project_;
  static inline std::vector<std::string> ids_;
  static inline std::optional<qx::records::RequestContext> viewer_, stranger_;
};

TEST_F(WorkersList, EachCallerSeesTheWorkersOfTheProjectsItMaySee) {
  struct Case {
    const char* who;
    records::RequestContext context;
    std::vector<int> seen;
  };
  // The cases are built inside the test body, when viewer_ and stranger_ already hold a value. The
  // user without grants expects an empty list and not an error: missing permission narrows the
  // rows and does not refuse the call.
  const Case cases[] = {
      {"admin", admin(), {1, 2, 3, 4, 5, 6}},
      {"viewer of the first project", *viewer_, {1, 2, 3, 4, 5}},
      {"user without grants", *stranger_, {}},
  };
  for (const Case& c : cases) {
    auto listed = list(c.context, ListParams{});
    ASSERT_TRUE(listed) << c.who << ": " << listed.error().message();
    EXPECT_EQ(numbers_of(*listed), c.seen) << c.who;
  }
}

TEST_F(WorkersList, AWorkerIsWrittenWithItsEighteenMembersInOrderAndNullsForWhatItLacks) {
  // Worker 1 is the useful one here: it has neither started nor ended and belongs to no execution,
  // so its nullable members must be written as null. The size check comes before front(), which
  // needs a non-empty list.
  auto listed = list(admin(), with_filter({"id:eq:" + ids_[0]}));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->data.data.size(), 1u);
  const boost::json::value json = dxo::to_json(listed->data.data.front());
  // A Boost.JSON object is walked in insertion order, so comparing the collected keys as a vector
  // checks the order of the members as well as their names. A member added, dropped or moved in
  // the record fails here.
  std::vector<std::string> keys;
  for (const auto& member : json.as_object())
    keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "project_id", "collection_id", "execution_id", "transaction_id",
                                      "physical_function_run_id", "function_version_id", "message_status", "started_on",
                                      "ended_on", "status", "logical_function_run_id", "collection", "execution",
                                      "function", "worker_type", "function_version_patch_id", "project"}));
  // at() throws when a key is absent, so these lines tell a member written as null from one left
  // out. The collection, function and project members hold names taken from the related rows,
  // while the matching ids have members of their own.
  const auto& object = json.as_object();
  EXPECT_TRUE(object.at("started_on").is_null());
  EXPECT_TRUE(object.at("ended_on").is_null());
  EXPECT_TRUE(object.at("execution").is_null());
  EXPECT_EQ(object.at("collection"), "sales");
  EXPECT_EQ(object.at("function"), "load");
  EXPECT_EQ(object.at("project"), "one");
  EXPECT_EQ(object.at("worker_type"), "F");
  EXPECT_EQ(object.at("status"), "S");
}

TEST_F(WorkersList, FiltersSelectTheMatchingWorkers) {
  struct Case {
    std::vector<std::string> filter;
    std::vector<int> seen;
  };
  // Several filters on different fields must all match: status SP gives 3 and 5, type CT gives 2
  // and 5, and together they leave 5. In the last case no seeded worker has an execution, so the
  // null test keeps all six and the collection alone narrows the list to 6.
  const Case cases[] = {
      {{"worker_type:eq:CT"}, {2, 5}},
      {{"status:eq:SP"}, {3, 5}},
      {{"status:eq:SP", "worker_type:eq:CT"}, {5}},
      {{"function:lk:lo*"}, {1, 2, 3, 4, 5}},
      {{"started_on:is:null"}, {1, 3, 5, 6}},
      {{"project_id:eq:" + other_project_}, {6}},
      {{"execution:is:null", "collection:eq:stock"}, {6}},
  };
  for (const Case& c : cases) {
    auto listed = list(admin(), with_filter(c.filter));
    ASSERT_TRUE(listed) << c.filter.front() << ": " << listed.error().message();
    EXPECT_EQ(numbers_of(*listed), c.seen) << c.filter.front();
  }
}

TEST_F(WorkersList, RefusesFiltersAndOrdersTheListDoesNotAllow) {
  struct Case {
    std::vector<std::string> filter;
    std::optional<std::string> order_by;
    std::string message;
  };
  // What a field allows depends on the use: status takes eq but not lk, and execution and
  // project_id can be filtered on but not ordered by. worker_config is a field of the worker
  // record, yet it is unknown to the list. The trailing minus of project_id- is not part of the
  // name in the message.
  const Case cases[] = {
      {{"status:lk:S%"}, std::nullopt, "Undefined like filter: status"},
      {{"worker_config:eq:x"}, std::nullopt, "Undefined field: worker_config"},
      {{}, "execution", "Undefined order by: execution"},
      {{}, "project_id-", "Undefined order by: project_id"},
  };
  for (const Case& c : cases) {
    ListParams params = with_filter(c.filter);
    params.order_by = c.order_by;
    auto listed = list(admin(), params);
    ASSERT_FALSE(listed) << c.message;
    EXPECT_EQ(listed.error().api_error(), qx::ApiError::InputError) << c.message;
    // Only a part of the message is compared, so the envelope may put other text around it. The
    // error kind is checked exactly on the line before.
    EXPECT_NE(listed.error().message().find(c.message), std::string::npos) << listed.error().message();
  }
}

TEST_F(WorkersList, PagesForwardAndBackOrderedByStatusThenId) {
  // Status codes ascending: D(4), E(6), R(2), S(1), SP(3), SP(5).
  const std::vector<int> order = {4, 6, 2, 1, 3, 5};
  std::vector<int> seen;
  ListParams params;
  params.len = 2;
  params.order_by = "status";
  std::optional<std::string> last_previous, last_previous_id;
  // The guard ends the walk after ten pages in case a cursor never runs out. The order check below
  // would then fail, where an open loop would hang the test run.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = list(admin(), params);
    ASSERT_TRUE(page) << page.error().message();
    for (int n : numbers_of(*page))
      seen.push_back(n);
    // The backward cursor is saved before the break, so after the loop it belongs to the last
    // page. Saved after the break, it would belong to the page before and the step back would land
    // one page too early.
    last_previous = page->data.previous;
    last_previous_id = page->data.previous_pagination_id;
    if (!page->data.next)
      break;
    // The cursor and its pagination id travel as a pair. A status alone does not mark one place in
    // the list, because two workers can share it; the id settles where the next page begins.
    params.next = page->data.next;
    params.pagination_id = page->data.next_pagination_id;
  }
  EXPECT_EQ(seen, order);

  // Back from the last page: the page before it.
  ASSERT_TRUE(last_previous);
  // Fresh parameters are used because the ones from the loop still carry a next cursor, and this
  // request is to hold only a previous one. The length and order must be the same as on the way
  // forward for the pages to line up.
  ListParams back;
  back.len = 2;
  back.order_by = "status";
  back.previous = last_previous;
  back.pagination_id = last_previous_id;
  auto page = list(admin(), back);
  ASSERT_TRUE(page) << page.error().message();
  // A page reached backwards is still given in list order, 2 before 1, and not in the order it was
  // walked. As the middle page of three it has a neighbour on both sides, hence both cursors.
  EXPECT_EQ(numbers_of(*page), (std::vector<int>{2, 1}));
  EXPECT_TRUE(page->data.previous);
  EXPECT_TRUE(page->data.next);
}

TEST_F(WorkersList, PagesDownByIdWithoutAnOrder) {
  ListParams params;
  // Without order_by the list runs by id ascending, which is the seed order. Four of six rows fill
  // the first page, and the remaining two leave the second without a next cursor.
  params.len = 4;
  auto first = list(admin(), params);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(numbers_of(*first), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_TRUE(first->data.next);
  params.next = first->data.next;
  params.pagination_id = first->data.next_pagination_id;
  auto second = list(admin(), params);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(numbers_of(*second), (std::vector<int>{5, 6}));
  EXPECT_FALSE(second->data.next);
}

TEST(WorkerLogQuery, PatternsCastsAndKindFolderComeFromTheRequestAndTheWorkersType) {
  (void)WorkerId::init(std::nullopt);
  struct Case {
    WorkerType type;
    std::vector<LogsExtension> extensions;
    std::vector<std::int16_t> casts;
    std::vector<std::string> patterns;
    std::vector<std::string> cast_texts;
    std::string kind;
  };
  // Each extension gives one pattern and each cast one text, both in the order of the request:
  // casts 3 and 1 stay 3 and 1 and are not sorted. All gives the single pattern *.log, and an
  // empty cast list stays empty. The kind depends on the worker's type alone.
  const Case cases[] = {
      {WorkerType::FunctionRunner, {LogsExtension::All}, {}, {"*.log"}, {}, "function"},
      {WorkerType::CronTrigger, {LogsExtension::Err}, {2}, {"err*.log"}, {"2"}, "crontrigger"},
      {WorkerType::StageTrigger,
       {LogsExtension::Fn, LogsExtension::Out, LogsExtension::Qx},
       {3, 1},
       {"fn*.log", "out*.log", "qx*.log"},
       {"3", "1"},
       "stagetrigger"},
  };
  for (const Case& c : cases) {
    // The row is built in memory, so this test needs no catalog. Designated initializers must
    // follow the order in which the struct declares its members, so reordering WorkerDB breaks
    // this block at compile time.
    records::WorkerDB worker{.id = WorkerId::parse(new_id()).value(),
                             .project_id = ProjectId::parse(new_id()).value(),
                             .collection_id = CollectionId::parse(new_id()).value(),
                             .execution_id = std::nullopt,
                             .transaction_id = std::nullopt,
                             .physical_function_run_id = std::nullopt,
                             .function_version_id = FunctionVersionId::parse(new_id()).value(),
                             .message_status = WorkerMessageStatus::None,
                             .started_on = std::nullopt,
                             .ended_on = std::nullopt,
                             .status = WorkerStatus::Scheduled,
                             .worker_type = c.type,
                             .worker_enabled = Enabled(true),
                             .worker_config = std::nullopt};
    std::vector<LogsCastNumber> casts;
    for (std::int16_t n : c.casts)
      casts.push_back(LogsCastNumber::try_from(n).value());
    const qx::bridge::WorkerLogQuery query = qx::runs::worker_log_query(worker, c.extensions, casts);
    EXPECT_EQ(query.worker, std::string(worker.id.text()));
    EXPECT_EQ(query.patterns, c.patterns);
    EXPECT_EQ(query.casts, c.cast_texts);
    EXPECT_EQ(query.kind, c.kind) << c.kind;
  }
}

// The id is parsed with the counter written as a bare 7, and its text form pads that counter with
// zeros. The query must carry the padded form. The checks fix only a leading zero and the final 7,
// not the width of the counter.
TEST(WorkerLogQuery, ADatedWorkerIdNamesItsFoldersWithTheZeroPaddedCounter) {
  records::WorkerDB worker{.id = WorkerId::parse("wkr20250101-7").value(),
                           .project_id = ProjectId::parse(new_id()).value(),
                           .collection_id = CollectionId::parse(new_id()).value(),
                           .execution_id = std::nullopt,
                           .transaction_id = std::nullopt,
                           .physical_function_run_id = std::nullopt,
                           .function_version_id = FunctionVersionId::parse(new_id()).value(),
                           .message_status = WorkerMessageStatus::None,
                           .started_on = std::nullopt,
                           .ended_on = std::nullopt,
                           .status = WorkerStatus::Scheduled,
                           .worker_type = WorkerType::CronTrigger,
                           .worker_enabled = Enabled(true),
                           .worker_config = std::nullopt};
  const qx::bridge::WorkerLogQuery query = qx::runs::worker_log_query(worker, {LogsExtension::All}, {});
  EXPECT_EQ(query.worker, std::string(worker.id.text()));
  EXPECT_TRUE(query.worker.starts_with("wkr20250101-0")) << query.worker;
  EXPECT_TRUE(query.worker.ends_with("7")) << query.worker;
}

} // namespace workers_list_test
