/*
 * Checks that a permission type and its entity form take a text without a rule or a change, be it
 * empty or no symbol, up to the SQL value.
 */
#include "qx/objects/permission_type.hpp"

#include <gtest/gtest.h>

namespace permission_type_test {

using namespace qx::objects;

TEST(PermissionType, AnyTextIsKeptUnchanged) {
  for (std::string_view text : {"manage_project", "manage_ai", "", "Not A Symbol ~"}) {
    auto permission = PermissionType::try_from(text);
    ASSERT_TRUE(permission.has_value()) << text;
    EXPECT_EQ(permission->view(), text);
    auto entity = PermissionEntityType::from_text(text);
    ASSERT_TRUE(entity.has_value()) << text;
    EXPECT_EQ(entity->to_sql_value(), SqlValue(std::string(text)));
  }
}

} // namespace permission_type_test
