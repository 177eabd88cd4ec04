#include "qx/records/conversions.hpp"

#include <gtest/gtest.h>

namespace conversions_test {

using namespace qx::objects;
using namespace qx::records;

template <class E> E first() { return enum_variants<E>()[0].value; }

TEST(RecordConversion, RoleRowBecomesTheApiRoleWithPlainNamesAndTimes) {
  auto creator = UserId::new_id();
  RoleDBWithNames row{RoleId::new_id(),
                      RoleName::from_stored("auditors"),
                      Description::from_stored("read only"),
                      AtTime::from_millis(1000).value(),
                      creator,
                      AtTime::from_millis(2000).value(),
                      creator,
                      first<RoleKind>(),
                      std::nullopt,
                      Fixed(true),
                      UserName::from_stored("alice"),
                      UserName::from_stored("bob")};
  auto role = role_from_row(row).build().value();
  EXPECT_EQ(role.id, row.id);
  EXPECT_EQ(role.name, "auditors");
  EXPECT_EQ(role.description, "read only");
  EXPECT_EQ(role.created_on, row.created_on.value());
  EXPECT_FALSE(role.project_id.has_value()); // absent is copied as absent
  EXPECT_TRUE(role.fixed);
  EXPECT_EQ(role.modified_by, "bob");
}

TEST(PointerRecords, AreBuiltWithANewIdentifier) {
  auto project = ProjectId::new_id();
  auto run = LogicalFunctionRunId::parse("fr20250101-7").value();
  auto a = logical_function_run_pointer(project, run, first<LogicalPointerStatus>(), std::nullopt, AtTime(),
                                        UserId::new_id(), first<LogicalPointerReason>())
               .value();
  auto b = logical_function_run_pointer(project, run, first<LogicalPointerStatus>(), std::nullopt, AtTime(),
                                        UserId::new_id(), first<LogicalPointerReason>())
               .value();
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.logical_function_run_id, run);
  auto dv = logical_table_data_version_pointer(project, LogicalTableDataVersionId::parse("dv20250101-3").value(),
                                               first<LogicalPointerStatus>(), std::nullopt, AtTime(), UserId::new_id(),
                                               first<LogicalPointerReason>());
  EXPECT_TRUE(dv.has_value());
}

} // namespace conversions_test

namespace conversions_test {

using namespace qx::objects;
using namespace qx::records;

ExecutionDBWithStatus execution_row(StatusCountMap counts) {
  auto user = UserId::new_id();
  return {ExecutionId::parse("ep20250101-4").value(),
          std::nullopt,
          CollectionId::new_id(),
          FunctionId::new_id(),
          FunctionVersionId::parse("fv20250101-2").value(),
          TriggeredOn::from_millis(5000).value(),
          user,
          TriggerType::CronTrigger,
          ExternalUid::from_stored("key-1"),
          Json<RecursionOptions>{RecursionOptionsV1{1, std::nullopt, true}},
          CollectionName::from_stored("c"),
          CollectionWhenDeleted(true),
          FunctionName::from_stored("f"),
          UserName::from_stored("alice"),
          std::nullopt,
          ProjectId::new_id(),
          AtTime::from_millis(6000).value(),
          std::nullopt,
          ExecutionStatus::Running,
          Json<StatusCountMap>{std::move(counts)}};
}

TEST(RecordConversion, ExecutionAnswersWithACountForEveryStatus) {
  using S = LogicalFunctionRunStatus;
  const auto row = execution_row({{S::Running, StatusCount(2)}, {S::Failed, StatusCount(-1)}});
  auto execution = execution_from_row(row).build();
  ASSERT_TRUE(execution.has_value()) << execution.error().display();
  EXPECT_EQ(execution->id, row.id);
  EXPECT_FALSE(execution->name.has_value());
  EXPECT_EQ(execution->external_uid, std::optional<std::string>("key-1"));
  EXPECT_EQ(execution->triggered_on, row.triggered_on.value());
  EXPECT_TRUE(execution->collection_deleted);
  EXPECT_EQ(execution->triggered_by, "alice");
  EXPECT_FALSE(execution->project.has_value());
  EXPECT_EQ(execution->started_on, row.started_on->value());
  EXPECT_FALSE(execution->ended_on.has_value());
  EXPECT_EQ(execution->status, ExecutionStatus::Running);
  ASSERT_EQ(execution->function_run_status_count.size(), 11u);
  EXPECT_EQ(execution->function_run_status_count.at(S::Running), 2);
  EXPECT_EQ(execution->function_run_status_count.at(S::Failed), -1);
  EXPECT_EQ(execution->function_run_status_count.at(S::Done), 0);

  auto none = execution_from_row(execution_row({})).build().value();
  EXPECT_EQ(none.function_run_status_count.size(), 11u);
}

TEST(RecordConversion, ExecutionCountsTheStatusesTheRowLacksAsZero) {
  using S = LogicalFunctionRunStatus;
  const std::vector<StatusCountMap> cases = {
      {}, {{S::Done, StatusCount(3)}}, {{S::Failed, StatusCount(1)}, {S::Running, StatusCount(2)}}};
  for (const StatusCountMap& counts : cases) {
    auto execution = execution_from_row(execution_row(counts)).build();
    ASSERT_TRUE(execution.has_value()) << execution.error().display();
    ASSERT_EQ(execution->function_run_status_count.size(), 11u);
    std::int64_t total = 0;
    for (const auto& [status, n] : execution->function_run_status_count)
      total += n;
    std::int64_t expected = 0;
    for (const auto& [status, n] : counts) {
      EXPECT_EQ(execution->function_run_status_count.at(status), n.value());
      expected += n.value();
    }
    EXPECT_EQ(total, expected);
  }
}

TEST(RecordConversion, CreateBodiesFillTheRowBuilderAndLeaveTheRestToTheCaller) {
  const RoleCreate role{RoleName::from_stored("auditors"), Description::from_stored("read only")};
  Builder<RoleDB> role_row;
  role_row_from_create(role, role_row);
  // The build stops at the first field without a value: past the name and description the body gave.
  auto unfinished = role_row.set(&RoleDB::id, RoleId::new_id()).build();
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error().code(), "RoleDBBuilderError::5000");
  EXPECT_EQ(unfinished.error().message(), "`created_on` must be initialized");

  const GroupCreate group{GroupName::from_stored("g"), Description::from_stored("")};
  Builder<GroupDB> group_row;
  group_row_from_create(group, group_row);
  auto who = UserId::new_id();
  auto when = AtTime::from_millis(1000).value();
  group_row.set(&GroupDB::id, GroupId::new_id())
      .set(&GroupDB::created_on, when)
      .set(&GroupDB::created_by_id, who)
      .set(&GroupDB::modified_on, when)
      .set(&GroupDB::modified_by_id, who)
      .set(&GroupDB::system, System(false));
  auto built = group_row.build();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_EQ(built->name.str(), "g");
}

} // namespace conversions_test
