/*
 * Exercises helpers that run over a whole list: a converter that stops at the first failure, the
 * reader of table dependency texts, and the functions that derive deleted or frozen versions from
 * current rows. The conversion tests pass half through convert_each and compare the values, the
 * error text and the number of calls. The version tests build source rows with the builders,
 * derive new rows from them and compare the two field by field. Source ids are newly made on each
 * run, so the tests compare ids with each other and not with fixed texts.
 */
#include "qx/records/item_loops.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/records/builders.hpp"

namespace dxo_item_loops_test {

using namespace qx::objects;
using namespace qx::records;

AtTime at(std::int64_t ms) { return AtTime::from_millis(ms).value(); }

// Even numbers pass as their half; odd ones fail naming the number; zero is skipped where allowed.
qx::Result<int> half(int n) {
  // Comparing with 0 rather than 1 catches negative odd numbers too, since -3 % 2 is -1 in C++.
  if (n % 2 != 0)
    return std::unexpected(qx::QxError::from_located_error(
        qx::InlineError::at(qx::ApiError::InputError, "odd " + std::to_string(n), {"test::odd", "test"})));
  // Zero is even and comes out as 0 here; leaving it out is done by the caller's lambda, which
  // must test for it first.
  return n / 2;
}

TEST(ItemLoops, ItemsAreConvertedInOrderUntilTheFirstFailure) {
  struct Case {
    std::vector<int> items;
    std::vector<int> records;
    std::string error; // empty: success
    // The number of times the converter must have run, which shows that nothing after a failure is
    // converted.
    int calls;
  };
  // In the last row 2 becomes 1, then 3 fails on the second call; 4 and 5 are not tried, and the 1
  // already made is not returned.
  const Case cases[] = {
      {{}, {}, "", 0},
      {{2, 4, 6}, {1, 2, 3}, "", 3},
      {{2, 3, 4, 5}, {}, "odd 3", 2},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts counting from 0.
    int calls = 0;
    auto out = convert_each(c.items, [&](int n) {
      ++calls;
      return half(n);
    });
    EXPECT_EQ(calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, c.records);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST(ItemLoops, AConversionWithoutRecordLeavesTheItemOut) {
  // The return type is spelled out because both returns yield a plain optional, which has to
  // become a successful Result. An empty optional inside a success means "leave out", which
  // differs from an error that ends the loop.
  auto out = convert_each(std::vector<int>{0, 2, 0, 4}, [](int n) -> qx::Result<std::optional<int>> {
    if (n == 0)
      return std::optional<int>();
    return std::optional<int>(half(n).value());
  });
  ASSERT_TRUE(out.has_value());
  // Two values from four items: a skipped item leaves neither a gap nor a default value.
  EXPECT_EQ(*out, (std::vector<int>{1, 2}));
}

TEST(ItemLoops, TableDependencyTextsFailAtTheFirstThatDoesNotRead) {
  struct Case {
    std::vector<std::string> texts;
    // An optional and not an empty string as the mark of success, because the empty text is itself
    // one of the failing inputs.
    std::optional<std::string> failing; // absent: all read
    // Compared only when all texts read; the 0 in the failing rows is not looked at.
    std::size_t count;
  };
  const Case cases[] = {
      {{}, std::nullopt, 0},
      {{"sales/orders@HEAD", "items"}, std::nullopt, 2},
      {{"orders", "orders@a@b", "items"}, "orders@a@b", 0},
      {{"items", ""}, "", 0},
  };
  for (const auto& c : cases) {
    auto deps = table_dependencies(c.texts);
    // Tests presence, not content: the row whose failing text is "" goes on to the error checks
    // below.
    if (!c.failing) {
      ASSERT_TRUE(deps.has_value()) << deps.error().message();
      EXPECT_EQ(deps->size(), c.count);
      continue;
    }
    ASSERT_FALSE(deps.has_value());
    // The null check must stay fatal, since the lines after it dereference parse. On another kind
    // of error the domain and message are printed instead.
    const auto* parse = deps.error().qx_error().get_if<ParserError>();
    ASSERT_NE(parse, nullptr) << deps.error().domain() << ": " << deps.error().message();
    EXPECT_EQ(parse->text, *c.failing);
    EXPECT_EQ(parse->expected,
              "a table dependency, a [<COLLECTION>/]<TABLE>[@<VERSIONS>] with <COLLECTION> and <NAME> being a "
              "[_A-Za-z0-9] word of up to 100 characters each and <VERSIONS> being a single version, a range of "
              "versions or a list of versions");
  }
  auto deps = table_dependencies({"sales/orders@HEAD"}).value();
  // The collection is optional in a dependency text, so it is reached through ->, while the table
  // is a plain member.
  EXPECT_EQ(deps[0].collection->str(), "sales");
  EXPECT_EQ(deps[0].table.str(), "orders");
}

// Leaves id, function_id and status unset, so build() has to succeed without them. The tests rely
// on rows from separate calls being distinct.
FunctionDB function_row() {
  (void)FunctionVersionId::init(std::nullopt);
  FunctionDBBuilder b;
  b.set(&FunctionDB::collection_id, CollectionId::new_id())
      .set(&FunctionDB::name, FunctionName::from_stored("load"))
      .set(&FunctionDB::description, Description::from_stored(""))
      .set(&FunctionDB::decorator, Decorator::Publisher)
      .set(&FunctionDB::connector, std::optional<Connector>())
      .set(&FunctionDB::connection, std::optional<ConnectionKind>())
      .set(&FunctionDB::runtime_values, FunctionRuntimeValues::from_stored(""))
      .set(&FunctionDB::storage_version, StorageVersion::V1)
      .set(&FunctionDB::bundle_id, BundleId::new_id())
      .set(&FunctionDB::snippet, Snippet::from_stored("x = 1"))
      .set(&FunctionDB::defined_on, at(1))
      .set(&FunctionDB::defined_by_id, UserId::new_id())
      .set(&FunctionDB::enabled, Enabled(true));
  return b.build().value();
}

TEST(ItemLoops, DeletingFunctionsMakesNewVersionsMarkedDeleted) {
  std::vector<FunctionDB> current{function_row(), function_row()};
  auto by = UserId::new_id();
  auto deleted = deleted_functions(current, at(99), by);
  ASSERT_EQ(deleted.size(), 2u);
  // Both rows are deleted at the same time by the same user, so the new ids must differ by
  // something other than those two inputs.
  EXPECT_NE(deleted[0].id, deleted[1].id);
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    EXPECT_NE(deleted[i].id, current[i].id);
    // function_id ties the versions of one function together, while id names a single version; a
    // deletion therefore changes id and keeps function_id.
    EXPECT_EQ(deleted[i].function_id, current[i].function_id);
    EXPECT_EQ(deleted[i].name, current[i].name);
    EXPECT_EQ(code(deleted[i].status), "D");
    EXPECT_EQ(deleted[i].defined_on, at(99));
    EXPECT_EQ(deleted[i].defined_by_id, by);
  }
  EXPECT_TRUE(deleted_functions({}, at(1), by).empty());

  // The general form, with the status as an argument. It starts again from current, not from the
  // deleted rows.
  auto frozen = next_versions(current, FunctionStatus::Frozen, at(7), by);
  ASSERT_EQ(frozen.size(), 2u);
  EXPECT_NE(frozen[0].id, current[0].id);
  EXPECT_EQ(code(frozen[0].status), "F");
  EXPECT_EQ(frozen[1].defined_on, at(7));
}

TEST(ItemLoops, DeletingTriggersDependenciesAndTablesKeepsTheirIdentity) {
  auto by = UserId::new_id();
  TriggerDBBuilder tb;
  tb.set(&TriggerDB::collection_id, CollectionId::new_id())
      .set(&TriggerDB::function_id, FunctionId::new_id())
      .set(&TriggerDB::trigger_by_collection_id, CollectionId::new_id())
      .set(&TriggerDB::trigger_by_function_id, FunctionId::new_id())
      .set(&TriggerDB::trigger_by_table_id, TableId::new_id())
      .set(&TriggerDB::status, TriggerStatus::Active)
      .set(&TriggerDB::defined_on, at(1))
      .set(&TriggerDB::defined_by_id, UserId::new_id())
      .set(&TriggerDB::system, System(false));
  auto trigger = tb.build().value();
  // at(0) throws if no row comes back, and auto copies the element out before the temporary list
  // is destroyed.
  auto deleted_trigger = deleted_triggers({trigger}, at(5), by).at(0);
  EXPECT_NE(deleted_trigger.id, trigger.id);
  EXPECT_EQ(deleted_trigger.trigger_id, trigger.trigger_id);
  EXPECT_EQ(code(deleted_trigger.status), "D");
  EXPECT_EQ(deleted_trigger.defined_by_id, by);

  DependencyDBBuilder db;
  db.set(&DependencyDB::collection_id, CollectionId::new_id())
      .set(&DependencyDB::function_id, FunctionId::new_id())
      .set(&DependencyDB::table_collection_id, CollectionId::new_id())
      .set(&DependencyDB::table_function_id, FunctionId::new_id())
      .set(&DependencyDB::table_id, TableId::new_id())
      .set(&DependencyDB::table_versions, parse_versions_expression("HEAD").value())
      .set(&DependencyDB::dep_pos, DependencyPos(0))
      .set(&DependencyDB::status, DependencyStatus::Active)
      .set(&DependencyDB::defined_on, at(1))
      .set(&DependencyDB::defined_by_id, UserId::new_id())
      .set(&DependencyDB::system, System(false));
  auto dependency = db.build().value();
  auto deleted_dependency = deleted_dependencies({dependency}, at(5), by).at(0);
  EXPECT_NE(deleted_dependency.id, dependency.id);
  EXPECT_EQ(deleted_dependency.dependency_id, dependency.dependency_id);
  // The versions expression describes the dependency itself, so it must pass unchanged into the
  // deleted version.
  EXPECT_EQ(deleted_dependency.table_versions, dependency.table_versions);
  EXPECT_EQ(code(deleted_dependency.status), "D");
  EXPECT_EQ(deleted_dependency.defined_on, at(5));
}

} // namespace dxo_item_loops_test
