// The version resolver on an installed catalog: every form of versions expression over the data
// versions of one table as they stood at one moment, and the refusals of ids it cannot read.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/database/pg.hpp"
#include "qx/functions/version_resolver.hpp"
#include "qx/objects/versions.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/service_catalog.hpp"

namespace executions_version_resolver_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::functions::ResolvedSlots;
using qx::functions::VersionResolver;
using qx::testing::run_async;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;
using Names = std::vector<std::string>;

const std::string admin(qx::schema::admin_user_id);

std::string new_id() { return Id::new_id().to_text(); }

// Table T has v1..v4 on days 1..4 and v5 on day 9; day 4 also has "w4", the tie, whose id is the
// smaller, so v4 is HEAD. Table U has u1. Table Y has y1..y4 on days 1..4, y2 written by a committed
// run of another function, y3 by a yanked one and y4 by a canceled one, so y2 is its HEAD.
// Resolution happens on day 5. The reading function F last ran on day 2 at noon, G never.
class Resolver : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("exec_resolver");
    const std::string project = new_id(), collection = new_id(), version_id = new_id(), execution = new_id(),
                      transaction = new_id();
    const std::string group = qx::testing::seed_project(catalog_, project, "resolver", "/r");
    catalog_.sql(fmt::format(
        "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
        "modified_by_id, group_id, collection_type) VALUES ('{c}', '{p}', 'sales', '', now(), '{a}', now(), '{a}', "
        "'{g}', 'F');"
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{v}', '{p}', '{c}', 'f', '', 'T', '{{}}', '{f}', '{s}', '/', 'V1', '{b}', 'x', "
        "now(), '{a}', 'A', true);"
        "INSERT INTO executions (id, project_id, name, collection_id, function_id, function_version_id, "
        "triggered_on, triggered_by_id, trigger_type) VALUES ('{e}', '{p}', NULL, '{c}', '{f}', '{v}', now(), '{a}', "
        "'M');"
        "INSERT INTO transactions (id, project_id, collection_id, execution_id, transaction_by, transaction_key, "
        "triggered_on, triggered_by_id, group_id) VALUES ('{t}', '{p}', '{c}', '{e}', 'F', 'k', now(), '{a}', '{g}');",
        fmt::arg("p", project), fmt::arg("c", collection), fmt::arg("g", group), fmt::arg("a", admin),
        fmt::arg("v", version_id), fmt::arg("f", reader_), fmt::arg("s", new_id()), fmt::arg("b", new_id()),
        fmt::arg("e", execution), fmt::arg("t", transaction)));
    ids_["w4"] = "00000000000000000000000000";
    for (const char* name : {"v1", "v2", "v3", "v4", "v5", "u1"})
      ids_[name] = new_id();
    ids_["v4"] = "0vvvvvvvvvvvvvvvvvvvvvvvvo"; // the greater id of the tie
    std::string statements;
    auto version = [&](const std::string& name, const std::string& table, int day) {
      statements += fmt::format("INSERT INTO logical_table_data_versions VALUES ('{}', '{}', '{}', '{}', '{}', '{}', "
                                "NULL, NULL, false, '2026-03-{:02} 00:00:00+00', '{}', '{}');",
                                ids_[name], project, collection, execution, transaction, table, day, admin, group);
    };
    version("v1", table_, 1);
    version("v2", table_, 2);
    version("v3", table_, 3);
    version("v4", table_, 4);
    version("w4", table_, 4);
    version("v5", table_, 9);
    version("u1", other_table_, 1);
    // Y's producers: a version of another function, and a run of it per status.
    const std::string writer_version = new_id();
    statements += fmt::format(
        "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
        "function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, "
        "status, enabled) VALUES ('{}', '{}', '{}', 'w', '', 'T', '{{}}', '{}', '{}', '/', 'V1', '{}', 'x', now(), "
        "'{}', 'A', true);",
        writer_version, project, collection, new_id(), new_id(), new_id(), admin);
    for (const auto& [name, day, status] :
         {std::tuple{"y1", 1, ""}, std::tuple{"y2", 2, "C"}, std::tuple{"y3", 3, "Y"}, std::tuple{"y4", 4, "X"}}) {
      ids_[name] = new_id();
      std::string producer = "NULL";
      if (*status != '\0') {
        const std::string run = new_id();
        producer = "'" + run + "'";
        statements += fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, "
                                  "transaction_id, function_id, function_version_id, trigger, triggered_on, "
                                  "triggered_by_id, status, group_id) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', "
                                  "'{}', 'M', '2026-03-{:02} 00:00:00+00', '{}', '{}', '{}');",
                                  run, project, collection, execution, transaction, new_id(), writer_version, day,
                                  admin, status, group);
      }
      statements += fmt::format("INSERT INTO logical_table_data_versions VALUES ('{}', '{}', '{}', '{}', '{}', '{}', "
                                "{}, 0, false, '2026-03-{:02} 00:00:00+00', '{}', '{}');",
                                ids_[name], project, collection, execution, transaction, yanked_table_, producer, day,
                                admin, group);
    }
    statements += fmt::format("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, "
                              "transaction_id, function_id, function_version_id, trigger, triggered_on, "
                              "triggered_by_id, status, group_id) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '{}', "
                              "'M', '2026-03-02 12:00:00+00', '{}', 'C', '{}');",
                              new_id(), project, collection, execution, transaction, reader_, version_id, admin, group);
    catalog_.sql(statements);
  }

  static Version fixed(const std::string& name) {
    return Version::fixed(LogicalTableDataVersionId::parse(ids_.at(name)).value());
  }

  // The names of the slots, "-" for an empty one; or the failure's code and message.
  static std::pair<Names, std::string> resolve(const TableVersions& versions, const std::string& table = table_,
                                               const std::string& function = reader_, bool strict = false,
                                               int day = 5) {
    std::pair<Names, std::string> out;
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await catalog_.connect();
      Db db(*c);
      using namespace std::chrono;
      const AtTime at(UtcDateTime(sys_days(2026y / 3 / day)));
      const VersionResolver resolver{FunctionId::parse(function).value(), TableId::parse(table).value(), versions, at,
                                     strict};
      auto slots = co_await resolver.resolve(db);
      if (!slots) {
        out.second = slots.error().code() + " " + slots.error().message();
        co_return 0;
      }
      for (const auto& slot : *slots) {
        std::string name = "-";
        for (const auto& [n, id] : ids_)
          if (slot && slot->id.text() == id)
            name = n;
        out.first.push_back(name);
      }
      co_return 0;
    });
    return out;
  }

  static TableVersions parsed(const std::string& text) { return parse_versions_expression(text).value(); }

  static inline qx::testing::TestCatalog catalog_;
  static inline std::map<std::string, std::string> ids_;
  static inline const std::string table_ = new_id();
  static inline const std::string other_table_ = new_id();
  static inline const std::string yanked_table_ = new_id();
  static inline const std::string reader_ = new_id();
};

TEST_F(Resolver, RelativeVersionsListsAndRangesNameTheirSlots) {
  struct Case {
    std::string expression;
    Names expected;
  };
  const Case cases[] = {
      {"", {"v4"}}, // no expression is HEAD; of two versions at one time the greater id
      {"HEAD", {"v4"}},
      {"HEAD~1", {"w4"}},
      {"HEAD^^", {"v3"}},
      {"HEAD~9", {"-"}}, // before the first version: an empty slot, not a failure
      {"INITIAL", {"v1"}},
      {"INITIAL~2", {"v3"}},
      {"HEAD~2,HEAD~4", {"v3", "v1"}},
      {"HEAD,INITIAL", {"v4", "v1"}},
      {"INITIAL~1,HEAD~7,HEAD", {"v2", "-", "v4"}},
      {"HEAD~2..HEAD", {"v3", "w4", "v4"}},
      {"HEAD~6..HEAD~3", {"-", "-", "v1", "v2"}}, // the missing versions of a HEAD range are the older ones
      {"INITIAL..INITIAL~6", {"v1", "v2", "v3", "w4", "v4", "-", "-"}}, // of an INITIAL range the newer ones
      {"INITIAL~1..HEAD~1", {"v2", "v3", "w4"}},
      {"HEAD..HEAD~1", {}}, // inverted: nothing during an execution
  };
  for (const Case& c : cases) {
    const auto [names, error] = resolve(parsed(c.expression));
    EXPECT_EQ(error, "") << c.expression;
    EXPECT_EQ(names, c.expected) << c.expression;
  }
}

TEST_F(Resolver, FixedIdsAreReadWithinTheTableAndTheTime) {
  EXPECT_EQ(resolve(TableVersions{TableVersions::Single{fixed("v2")}}).first, Names{"v2"});
  EXPECT_EQ(resolve(TableVersions{TableVersions::List{{fixed("v3"), Version::head(0), fixed("v3")}}}).first,
            (Names{"v3", "v4", "v3"}));
  EXPECT_EQ(resolve(TableVersions{TableVersions::Range{fixed("v2"), Version::head(0)}}).first,
            (Names{"v2", "v3", "w4", "v4"}));
  // Another table's version, or one newer than the moment, is not found, alone, in a list or at a range end.
  const std::string not_found = "VersionResolverError::0000 Could not find the following logical table data versions: ";
  for (const char* name : {"u1", "v5"}) {
    const std::string missing = not_found + "[" + ids_.at(name) + "]";
    EXPECT_EQ(resolve(TableVersions{TableVersions::Single{fixed(name)}}).second, missing) << name;
    EXPECT_EQ(resolve(TableVersions{TableVersions::List{{fixed("v1"), fixed(name)}}}).second, missing) << name;
    EXPECT_EQ(resolve(TableVersions{TableVersions::Range{fixed(name), Version::head(0)}}).second, missing) << name;
  }
  // The other table reads its own version by id.
  EXPECT_EQ(resolve(TableVersions{TableVersions::Single{fixed("u1")}}, other_table_).first, Names{"u1"});
}

TEST_F(Resolver, AStrictRangeRefusesAnInvertedRange) {
  EXPECT_EQ(resolve(parsed("HEAD..HEAD~1"), table_, reader_, true).second,
            "VersionResolverError::0001 In a range, the left version must be older than the right version.");
  EXPECT_EQ(resolve(parsed("INITIAL~2..INITIAL"), table_, reader_, true).second,
            "VersionResolverError::0001 In a range, the left version must be older than the right version.");
  EXPECT_EQ(resolve(parsed("HEAD~1..HEAD"), table_, reader_, true).first, (Names{"w4", "v4"}));
}

TEST_F(Resolver, NewIsWhatTheFunctionHasNotSeen) {
  // F last ran on day 2 at noon, when v2 was the newest.
  EXPECT_EQ(resolve(parsed("NEW")).first, (Names{"v3", "w4", "v4"}));
  // A function that never ran reads every version, oldest first.
  EXPECT_EQ(resolve(parsed("NEW"), table_, new_id()).first, (Names{"v1", "v2", "v3", "w4", "v4"}));
  // Resolved before that run (day 2): it saw nothing before, so everything up to then is new.
  EXPECT_EQ(resolve(parsed("NEW"), table_, reader_, false, 2).first, (Names{"v1", "v2"}));
  // A table with nothing newer than what the run saw: nothing is new.
  EXPECT_EQ(resolve(parsed("NEW"), other_table_).first, Names{});
}

// The newest versions of many tables in one read are, table by table, what the resolver gives for
// HEAD, HEAD~1, ...: the tie goes to the greater id, versions after the moment and those of yanked
// or canceled runs are left out, and a table without versions gives nothing.
TEST_F(Resolver, NewestVersionsOfManyTablesAreEachTablesHeadsInTurn) {
  const std::string unknown_table = new_id();
  const std::vector<std::pair<std::string, std::int64_t>> asked = {
      {table_, 3}, {other_table_, 2}, {yanked_table_, 3}, {unknown_table, 1}, {table_, 1}};
  std::map<std::string, Names> newest;
  run_async([&]() -> asio::awaitable<int> {
    auto c = co_await catalog_.connect();
    Db db(*c);
    using namespace std::chrono;
    std::vector<qx::queries::HeadVersionsRequest> requests;
    for (const auto& [table, depth] : asked)
      requests.push_back({TableId::parse(table).value(), depth});
    auto read =
        co_await qx::queries::newest_versions_of_tables(db, requests, AtTime(UtcDateTime(sys_days(2026y / 3 / 5))));
    EXPECT_TRUE(read.has_value());
    if (!read)
      co_return 0;
    for (const auto& [table, rows] : *read)
      for (const auto& row : rows)
        for (const auto& [name, id] : ids_)
          if (row.id.text() == id)
            newest[table.to_text()].push_back(name);
    co_return 0;
  });
  const std::map<std::string, Names> expected = {
      {table_, {"v4", "w4", "v3"}}, {other_table_, {"u1"}}, {yanked_table_, {"y2", "y1"}}};
  EXPECT_EQ(newest, expected);
  // Read by HEAD only, a range or a list walks the newest versions; from INITIAL, the whole history;
  // from an id, the versions newer than it: all leave out the yanked and canceled versions alike.
  const std::pair<std::string, Names> yanked_reads[] = {
      {"HEAD~1..HEAD", {"y1", "y2"}}, {"HEAD~3..HEAD", {"-", "-", "y1", "y2"}},
      {"HEAD,HEAD~1", {"y2", "y1"}},  {"INITIAL..HEAD", {"y1", "y2"}},
      {"INITIAL~1", {"y2"}},          {ids_.at("y1") + "..HEAD", {"y1", "y2"}}};
  for (const auto& [expression, names] : yanked_reads)
    EXPECT_EQ(resolve(parsed(expression), yanked_table_).first, names) << expression;
  // By ids alone: the active ones are read, a yanked one is not found.
  EXPECT_EQ(resolve(TableVersions{TableVersions::List{{fixed("y2"), fixed("y1")}}}, yanked_table_).first,
            (Names{"y2", "y1"}));
  EXPECT_EQ(resolve(TableVersions{TableVersions::Single{fixed("y4")}}, yanked_table_).second,
            "VersionResolverError::0000 Could not find the following logical table data versions: [" + ids_.at("y4") +
                "]");
  // A yanked version has no rank to start a range from.
  EXPECT_EQ(resolve(parsed(ids_.at("y3") + "..HEAD"), yanked_table_).second,
            "VersionResolverError::0000 Could not find the following logical table data versions: [" + ids_.at("y3") +
                "]");
  for (const auto& [table, names] : expected)
    for (std::size_t back = 0; back < names.size(); ++back)
      EXPECT_EQ(resolve(parsed(back == 0 ? std::string("HEAD") : fmt::format("HEAD~{}", back)), table).first,
                Names{names[back]})
          << table << " " << back;
}

} // namespace executions_version_resolver_test
