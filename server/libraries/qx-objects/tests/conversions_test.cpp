/*
 * Checks the step from database rows to API records and the functions that build pointer records.
 * A role row goes through role_from_row and build, and the resulting record is compared with the
 * row it came from. The pointer test calls one function twice with nearly the same inputs to see
 * that the ids still differ. The last test only names the remaining conversions and calls none of
 * them.
 */
#include "qx/objects/dxo/conversions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qx::objects;
using namespace qx::objects::dxo;

// Supplies a valid value where the test does not care which one it is. It takes element 0 without
// a check, so E must declare at least one variant.
template <class E> E first() { return enum_variants<E>()[0].value; }

TEST(RecordConversion, RoleRowBecomesTheApiRoleWithPlainNamesAndTimes) {
  auto creator = UserId::new_id();
  // The fields are filled by position. Both user ids are the same creator while the two names
  // differ, so the later check for "bob" can only pass if the last name is the one read for
  // modified_by.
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
  // role_from_row gives a builder, not a record; value() throws if build() failed, which fails the
  // test here.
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
  // The project, run, status and reason are equal in both calls, so the id must be made inside the
  // call and not derived from them.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.logical_function_run_id, run);
  auto dv = logical_table_data_version_pointer(project, LogicalTableDataVersionId::parse("dv20250101-3").value(),
                                               first<LogicalPointerStatus>(), std::nullopt, AtTime(), UserId::new_id(),
                                               first<LogicalPointerReason>());
  EXPECT_TRUE(dv.has_value());
}

} // namespace

namespace {
// Every conversion compiles against its records as they are declared.
TEST(RecordConversion, EveryConversionIsDefined) {
  // Naming a function without calling it still needs one unambiguous declaration, so a removed or
  // overloaded conversion stops the build. What these functions copy is not checked here.
  EXPECT_NE(&qx::objects::dxo::group_from_row, nullptr);
  EXPECT_NE(&qx::objects::dxo::user_role_from_row, nullptr);
  EXPECT_NE(&qx::objects::dxo::permission_from_row, nullptr);
  EXPECT_NE(&qx::objects::dxo::project_from_row, nullptr);
  EXPECT_NE(&qx::objects::dxo::function_from_row, nullptr);
  EXPECT_NE(&qx::objects::dxo::table_row_builder, nullptr);
}
} // namespace
