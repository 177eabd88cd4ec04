// Cursor texts of listed rows and the project name a cursor carries.

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/enums.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/transactions.hpp"

namespace qx::objects::cursor_testing {
// The shape of a listed run row: required and optional columns of several kinds.
struct RunRow {
  std::string id;
  WorkerStatus status;
  ExecutionStatus execution_status;
  // The two optional columns let one row show both an absent value and a present one.
  std::optional<std::string> project;
  std::optional<std::string> execution_id;
  std::string collection;
};
// This must stand in the namespace of RunRow, because Boost.Describe finds the description by
// argument-dependent lookup. A member left out of the list would not be seen by code that walks
// the described members.
BOOST_DESCRIBE_STRUCT(RunRow, (), (id, status, execution_status, project, execution_id, collection))
} // namespace qx::objects::cursor_testing

namespace cursor_text_test {

namespace records = qx::records;

using namespace qx::objects;
using qx::objects::cursor_testing::RunRow;

// A present value and an absent one must not share a text. An absent project gives "~", and a
// value that itself starts with a tilde gets one more, so "~x" becomes "~~x". Enum columns give
// their short code, "SPR" for StopRequested, not the enumerator's name.
TEST(CursorText, ColumnsGiveTheirValueTextAndOthersNothing) {
  constexpr std::array<std::string_view, 5> columns = {"id", "status", "execution_status", "project", "execution_id"};
  RunRow row{"r1", WorkerStatus::StopRequested, ExecutionStatus::Stalled, std::nullopt, "~x", "~c"};
  struct Case {
    std::string column;
    // No text at all means that the column cannot be used in this cursor; a usable column whose
    // value is absent has the text "~" instead.
    std::optional<std::string> text;
  };
  std::vector<Case> cases = {
      {"id", "r1"},
      {"status", "SPR"},
      {"execution_status", "L"},
      {"project", "~"},
      {"execution_id", "~~x"},
      // Not a cursor column of this listing, though the row has it.
      {"collection", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cursor_text(row, c.column, columns), c.text) << c.column;
}

TEST(CursorText, PermissionRowsGiveRoleAndTypeButNotEntity) {
  // The row is filled by position, so a member added to or moved within the record shifts the
  // values here.
  records::PermissionDBWithNames row{PermissionId::parse("00000000000000000000000014").value(),
                                     RoleId::parse("0000000000000000000000020s").value(),
                                     PermissionType::from_stored("sys_admin"),
                                     PermissionEntityType::from_stored("system"),
                                     std::nullopt,
                                     UserId(),
                                     AtTime::from_millis(5).value(),
                                     Fixed(true),
                                     UserName::from_stored("admin"),
                                     RoleName::from_stored("sys_admin_role"),
                                     EntityName::from_stored("e")};
  // The role column gives the role's name, not the role id that the same row holds.
  EXPECT_EQ(cursor_text(row, "role", cursor_columns::permission), "sys_admin_role");
  EXPECT_EQ(cursor_text(row, "permission_type", cursor_columns::permission), "sys_admin");
  EXPECT_EQ(cursor_text(row, "id", cursor_columns::permission), "00000000000000000000000014");
  EXPECT_EQ(cursor_text(row, "entity", cursor_columns::permission), std::nullopt);
  EXPECT_EQ(cursor_text(row, "granted_on", cursor_columns::permission), std::nullopt);
}

// A listing's cursor columns are members of its record: cursor_text finds a column by the member's
// name, and a column without a member would carry the row's id instead of its value.
template <class R> std::vector<std::string_view> member_names() {
  // The views point at names with static storage in the descriptors, so they stay valid after the
  // function returns.
  std::vector<std::string_view> names;
  // mod_public without mod_inherited lists the public members described on R itself; members of a
  // base class would be missing from the result.
  boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>(
      [&](auto member) { names.emplace_back(member.name); });
  return names;
}

// EXPECT lets the loop go on, so one run reports each missing column, with the listing it belongs
// to.
template <class R> void expect_members(const char* listing, std::span<const std::string_view> columns) {
  const std::vector<std::string_view> names = member_names<R>();
  for (std::string_view column : columns)
    EXPECT_NE(std::find(names.begin(), names.end(), column), names.end()) << listing << ": " << column;
}

TEST(CursorText, EveryCursorColumnIsAMemberOfItsRecord) {
  expect_members<records::ProjectRead>("projects", cursor_columns::project_read);
  expect_members<records::CollectionRead>("collections", cursor_columns::collection_read);
  expect_members<records::Group>("groups", cursor_columns::group);
  expect_members<records::Role>("roles", cursor_columns::role);
  expect_members<records::Permission>("permissions", cursor_columns::permission);
  expect_members<records::UserRole>("user roles", cursor_columns::user_role);
  expect_members<records::Table>("tables", cursor_columns::table);
  expect_members<records::Function>("functions", cursor_columns::function);
  // Functions and function versions share one column list, so a column added to it has to be a
  // member of both records.
  expect_members<records::FunctionVersion>("function versions", cursor_columns::function);
  expect_members<records::FunctionPatchRecord>("function patches", cursor_columns::function_patch);
  expect_members<records::TransactionDBWithStatus>("transactions", cursor_columns::transaction);
}

} // namespace cursor_text_test
