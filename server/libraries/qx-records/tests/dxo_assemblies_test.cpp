/*
 * Checks how a list of rows becomes a list of records. convert_each hands the rows one by one to a
 * callable that fills a builder and builds it, and gathers the results in row order. The first
 * build that fails ends the loop, and its error becomes the answer for the whole list. The tests
 * count the calls of the callable to see where the loop stopped.
 */
#include "qx/records/assemblies.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/records/item_loops.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dxo_assemblies_test {

using namespace qx::objects;
using namespace qx::records;

TEST(RowAssembly, RecordsComeInRowOrderAndTheFirstFailureEndsTheAssembly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> names; // the built fields' names, when the assembly succeeds
  };
  const Case cases[] = {
      {{}, {}},
      {{{"id", "BIGINT"}, {"name", "VARCHAR"}}, {"id", "name"}},
  };
  for (const auto& c : cases) {
    auto fields = schema_fields(c.columns).value();
    ASSERT_EQ(fields.size(), c.names.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].name, c.names[i]);
      EXPECT_EQ(fields[i].type_, c.columns[i].second);
    }
  }

  // The second row lacks a type: nothing of the first is answered.
  int builds = 0;
  std::vector<std::string> rows{"a", "", "c"};
  auto fields = convert_each(rows, [&](const std::string& name) {
    ++builds;
    Builder<SchemaField> b;
    b.set(&SchemaField::name, name);
    if (!name.empty())
      b.set(&SchemaField::type_, std::string("INTEGER"));
    return b.build();
  });
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().message(), "`type_` must be initialized");
  EXPECT_EQ(fields.error().code(), "SchemaFieldBuilderError::5000");
  // The first row was built, the second failed, and "c" was not reached: a count of 3 would mean
  // that the loop went on after the failure.
  EXPECT_EQ(builds, 2);
}

TEST(RowAssembly, AnEmptyRowSetMakesNoBuilder) {
  int builds = 0;
  auto roles = convert_each(std::vector<RoleDBWithNames>{}, [&](const RoleDBWithNames& row) {
    ++builds;
    return convert_into<Role>(row).build();
  });
  ASSERT_TRUE(roles.has_value());
  EXPECT_TRUE(roles->empty());
  // No rows is a success with an empty list, reached without calling the callable.
  EXPECT_EQ(builds, 0);
}

} // namespace dxo_assemblies_test
