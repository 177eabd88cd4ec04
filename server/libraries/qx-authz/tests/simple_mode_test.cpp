// How the simple security mode's reasons write a permission row.

#include <gtest/gtest.h>

#include "qx/authz/rbac/simple_mode.hpp"

namespace simple_mode_test {

using namespace qx::authz;

using qx::objects::EntityId;

// Pads n to 24 digits and appends "00", so 1 becomes 23 zeros and "100"; value() throws if that
// text does not parse.
RoleId role_id(int n) { return RoleId(qx::objects::Id::parse(fmt::format("{:024}00", n)).value()); }
// The 1000 offset keeps project(1) distinct from role_id(1).
EntityId project(int n) { return EntityId(qx::objects::Id::parse(fmt::format("{:024}00", 1000 + n)).value()); }

PermissionRow row(int role, std::string type, std::string permission, std::optional<EntityId> on = std::nullopt) {
  PermissionRow r;
  r.id = PermissionId::new_id();
  r.role_id = role_id(role);
  r.entity_type = std::move(type);
  r.permission_type = std::move(permission);
  r.entity_id = on;
  return r;
}

// A row can cover every entity by carrying this id or none at all; both must display as "__all__".
const EntityId all_marker = EntityId::parse(any_entity_id_text).value();

TEST(SimpleMode, RowTexts) {
  // The project id passed here must not appear: system and ai rows display their type alone.
  EXPECT_EQ(row_display(row(1, "system", "manage_access", project(1))), "(system, manage_access)");
  EXPECT_EQ(row_display(row(1, "project", "view_project")), "(project:__all__, view_project)");
  EXPECT_EQ(row_display(row(1, "project", "view_project", all_marker)), "(project:__all__, view_project)");
  EXPECT_EQ(row_display(row(1, "ai", "manage_ai", project(1))), "(ai, manage_ai)");
}

} // namespace simple_mode_test
