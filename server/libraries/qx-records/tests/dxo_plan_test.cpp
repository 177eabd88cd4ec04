#include "qx/records/plan.hpp"

#include <gtest/gtest.h>

namespace qx::records {
namespace dxo_plan_test {

constexpr std::string_view c1 = "000g40o40k30e209185go38e1s";

TEST(PlanRecords, AnInputTableWithoutItsDataVersionBuildsWithoutItsFields) {
  InputTableVersionBuilder b;
  b.set(&InputTableVersion::name, *TableName::try_from("t"))
      .set(&InputTableVersion::collection_id, *CollectionId::parse(c1))
      .set(&InputTableVersion::collection, *CollectionName::try_from("c"))
      .set(&InputTableVersion::table_id, *TableId::parse(c1))
      .set(&InputTableVersion::table_version_id, *TableVersionId::parse(c1))
      .set(&InputTableVersion::input_idx, *InputIdx::try_from(0))
      .set(&InputTableVersion::table_pos, *DependencyPos::try_from(0));
  auto missing = b.build();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "`version_pos` must be initialized");
  EXPECT_EQ(missing.error().code(), "InputTableVersionBuilderError::5000");
  b.set(&InputTableVersion::version_pos, *VersionPos::try_from(-1));
  auto built = b.build();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->location || built->execution_id || built->table_data_version_id);
}

} // namespace dxo_plan_test
} // namespace qx::records
