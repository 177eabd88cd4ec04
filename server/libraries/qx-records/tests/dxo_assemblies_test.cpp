#include "qx/records/assemblies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dxo_assemblies_test {

using namespace qx::objects;
using namespace qx::records;

TriggeredOn triggered(std::int64_t ms) { return TriggeredOn::from_millis(ms).value(); }

TEST(PlanAssembly, NewDataVersionPointersArePendingMintedAndUnbound) {
  auto by = UserId::new_id();
  auto version = [&](std::string_view id, std::int64_t on) {
    return LogicalTableDataVersionDB{LogicalTableDataVersionId::parse(id).value(),
                                     ProjectId::new_id(),
                                     CollectionId::new_id(),
                                     ExecutionId::parse("ep20250101-3").value(),
                                     TransactionId::parse("tx20250101-1").value(),
                                     TableId::new_id(),
                                     std::nullopt,
                                     std::nullopt,
                                     Private(false),
                                     triggered(on),
                                     by,
                                     GroupId::new_id()};
  };
  std::vector<LogicalTableDataVersionDB> versions{version("dv20250101-1", 10), version("dv20250101-2", 20)};
  auto pointers = plan_data_version_pointers(versions).value();
  ASSERT_EQ(pointers.size(), 2u);
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    EXPECT_EQ(pointers[i].logical_table_data_version_id, versions[i].id);
    EXPECT_EQ(pointers[i].project_id, versions[i].project_id);
    EXPECT_EQ(code(pointers[i].status), "P");
    EXPECT_EQ(code(pointers[i].reason), "IM");
    EXPECT_FALSE(pointers[i].physical_table_data_version_id.has_value());
    EXPECT_EQ(pointers[i].set_on.value(), versions[i].triggered_on.value());
    EXPECT_EQ(pointers[i].set_by_id, by);
  }
  EXPECT_NE(pointers[0].id, pointers[1].id);
  EXPECT_TRUE(plan_data_version_pointers({}).value().empty());
}

TEST(PlanAssembly, APlanTableDataVersionTakesItsRunsFields) {
  auto project = ProjectId::new_id();
  PhysicalTableDataVersionDB version{PhysicalTableDataVersionId::parse("pdv20250101-1").value(),
                                     project,
                                     CollectionId::new_id(),
                                     TableId::new_id(),
                                     TableName::from_stored("orders"),
                                     TableVersionId::new_id(),
                                     FunctionVersionId::parse("fv20250101-1").value(),
                                     std::nullopt,
                                     ExecutionId::parse("ep20250101-1").value(),
                                     TransactionId::parse("tx20250101-1").value(),
                                     PhysicalFunctionRunId::parse("pfr20250101-1").value(),
                                     TableFunctionParamPos(0),
                                     triggered(40),
                                     BasePath::from_stored("/data"),
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt};
  auto run = from_json_text<PhysicalFunctionRunDB>(R"({
    "id": "pfr20250101-1", "project_id": "0000000000000000000000p010", "collection_id": "0000000000000000000000c010",
    "function_id": "0000000000000000000000f010", "function_version_id": "fv20250101-1",
    "execution_id": "ep20250101-1", "transaction_id": "tx20250101-1", "triggered_on": 40,
    "triggered_by_id": "0000000000000000000000u010", "trigger": "M", "dispatched_on": null, "started_on": 41,
    "ended_on": null, "status": "R", "function_version_patch_id": null})")
                 .value();
  auto record = execution_table_data_version_from(version, run, StorageVersion::V1).build();
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->id, version.id);
  EXPECT_EQ(record->project_id, project);
  EXPECT_EQ(record->triggered_by_id, run.triggered_by_id);
  EXPECT_EQ(record->started_on, run.started_on);
  EXPECT_FALSE(record->ended_on.has_value());
  EXPECT_EQ(code(record->status), "R");
  EXPECT_FALSE(record->has_data.has_value());
}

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
  auto fields = assemble_rows(rows, [&](const std::string& name) {
    ++builds;
    Builder<SchemaField> b;
    b.set(&SchemaField::name, name);
    if (!name.empty())
      b.set(&SchemaField::type_, std::string("INTEGER"));
    return b;
  });
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().message(), "`type_` must be initialized");
  EXPECT_EQ(fields.error().code(), "SchemaFieldBuilderError::5000");
  EXPECT_EQ(builds, 2);
}

TEST(RowAssembly, AnEmptyRowSetMakesNoBuilder) {
  int builds = 0;
  auto roles = assemble_rows(std::vector<RoleDBWithNames>{}, [&](const RoleDBWithNames& row) {
    ++builds;
    return convert_into<Role>(row);
  });
  ASSERT_TRUE(roles.has_value());
  EXPECT_TRUE(roles->empty());
  EXPECT_EQ(builds, 0);
}

} // namespace dxo_assemblies_test
